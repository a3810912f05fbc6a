/*
 * Times one device command over two routes, and a trivial program with and without the bridge in
 * front of it, by spawning processes and reading the steady clock. MeasureBridge starts a served
 * machine, waits for its device node, alternates the routes and reduces the samples with Median.
 * The BridgeFigures it returns feed the printer and the targets, which both test `measured` first,
 * because the other numbers mean nothing without it. The machine has to stay up until the last
 * sample, so the engine is stopped just before the return.
 */
#include "tools/tessera_bench/bridge_figures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "port_driver/host_client.h"
#include "tools/tessera_bench/served_machine.h"

extern char** environ;

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSgTurs[] = "/usr/bin/sg_turs";
// BridgeTargets spells these limits out again as text, so a change here needs one there.
constexpr double kBridgeRatioTarget = 2.0;
constexpr double kBridgedTrueTarget = 1.3;  // ms

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  // With an even count this takes the upper of the two middle values, so {1, 2, 3, 4} gives 3.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `argv` to its end with its output to /dev/null; the wall time in
// seconds, or a negative number when it did not exit with 0.
double Timed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp wants a null-terminated array of char*; the pointers borrow from `argv`, which
  // outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The clock starts before the spawn, so the figure holds process creation, the run and the
  // reaping.
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

BridgeFigures MeasureBridge(bool quick, const std::atomic<bool>& stop, std::ostream& progress) {
  BridgeFigures f;
  // Without the program no machine is started and `measured` stays false.
  if (::access(kSgTurs, X_OK) != 0) return f;
  progress << "tessera-bench: the SCSI generic bridge on the demo's library\n";
  ServedMachine served(progress, kDemoLibrary);
  served.StartEngine();
  const int port = served.VirtualPort();
  const std::string device = served.DevicePath(0).string();
  // At most 500 waits of 10 ms, about 5 s, for the device node to appear.
  for (int i = 0; i < 500 && ::access(device.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string bridge = Sibling("tessera-sg").string();

  scsi_host::HostAdapter host;
  OpenVirtualHost(port, &host);
  const scsi_host::ScsiCommand tur = TestUnitReadyCommand(0);
  scsi_host::ScsiResult result;
  host.PassThrough(tur, {}, &result);  // the changer's power-on report

  f.commands = quick ? 200 : 1000;
  std::vector<double> bridged, kept;
  for (int round = 0; round < 3 && !stop; ++round) {
    const double s = Timed({bridge, "sg_turs", "-n", std::to_string(f.commands), device});
    if (s < 0) {
      ++f.errors;
    } else {
      // Seconds become microseconds per command: a run of 0.2 s with 1000 commands gives 200 us,
      // with the start of the programs spread over them.
      bridged.push_back(s * 1e6 / f.commands);
    }
    const auto start = Clock::now();
    for (int i = 0; i < f.commands; ++i) {
      if (host.PassThrough(tur, {}, &result) != ERROR_SUCCESS || result.scsi_status != 0) {
        // Counted per command here, while a failed sg_turs run counts as one; the time of a failed
        // command stays in the average.
        ++f.errors;
      }
    }
    kept.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                   f.commands);
  }
  host.Close();
  f.bridge_us = Median(bridged);
  f.host_us = Median(kept);

  const int starts = quick ? 30 : 300;
  std::vector<double> with_bridge, alone;
  for (int i = 0; i < starts && !stop; ++i) {
    const double a = Timed({bridge, "true"});
    const double b = Timed({"true"});
    // One failure drops the pair, so both medians come from the same rounds.
    if (a < 0 || b < 0) {
      ++f.errors;
      continue;
    }
    with_bridge.push_back(a * 1e3);
    alone.push_back(b * 1e3);
  }
  f.bridged_true_ms = Median(with_bridge);
  f.true_ms = Median(alone);
  f.measured = !bridged.empty() && !with_bridge.empty();
  served.StopEngine();
  return f;
}

void PrintBridgeFigures(std::ostream& out, const BridgeFigures& f) {
  out << "The SCSI generic bridge (tessera-sg), demo's library served by the tape engine\n\n";
  if (!f.measured) {
    out << "not measured (" << kSgTurs << " is not installed, or the runs failed)\n\n";
    return;
  }
  char line[200];
  std::snprintf(line, sizeof line, "%-58s %10.1f us\n",
                ("TEST UNIT READY, sg_turs -n " + std::to_string(f.commands) + " through the bridge")
                    .c_str(),
                f.bridge_us);
  out << line;
  std::snprintf(line, sizeof line, "%-58s %10.1f us\n",
                "TEST UNIT READY, the host library's kept connection", f.host_us);
  out << line;
  std::snprintf(line, sizeof line, "%-58s %10.2f ms\n", "tessera-sg true, start to exit",
                f.bridged_true_ms);
  out << line;
  std::snprintf(line, sizeof line, "%-58s %10.2f ms\n", "true alone", f.true_ms);
  out << line;
  out << f.errors << " failed\n\n";
}

std::vector<Verdict> BridgeTargets(const BridgeFigures& f) {
  if (!f.measured) {
    return {{"sg_turs through the bridge / kept connection", "-", "<= 2", std::nullopt},
            {"tessera-sg true", "-", "<= 1.3 ms", std::nullopt}};
  }
  char ratio[32], start[32];
  // A host time of zero gives ratio 0, which the `r > 0` test turns into a target not met; 150 us
  // over 100 us gives 1.50 and passes.
  const double r = f.host_us > 0 ? f.bridge_us / f.host_us : 0;
  std::snprintf(ratio, sizeof ratio, "%.2f", r);
  std::snprintf(start, sizeof start, "%.2f ms", f.bridged_true_ms);
  return {{"sg_turs through the bridge / kept connection", ratio, "<= 2",
           r > 0 && r <= kBridgeRatioTarget},
          {"tessera-sg true", start, "<= 1.3 ms", f.bridged_true_ms <= kBridgedTrueTarget}};
}

}  // namespace tessera::bench
