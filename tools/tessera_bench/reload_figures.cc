/*
 * Sets up two split libraries with the command line tools, starts the tape engine and times one
 * host command over and over, first undisturbed and then while the configuration keeps changing.
 * In the second phase a sender thread records the start and end of each command, while the main
 * thread runs the tools and records when each run began and ended. Only after the thread is joined
 * are the two lists matched by time, which works because both use the same steady clock. The tools
 * must finish before the engine starts, and the engine must report that it serves before the host
 * opens its port.
 */
#include "tools/tessera_bench/reload_figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "port_client/device_map_reader.h"
#include "port_driver/host_client.h"
#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/child_process.h"

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

Layout TwoSplitLibraries() {
  Layout layout;
  PhysicalSpec library;
  library.drives = 4;
  library.slots = 10;
  library.virtual_libraries = 2;
  library.drives_per_virtual = 2;
  library.slots_per_virtual = 5;
  layout.libraries = {library, library};
  return layout;
}

// Runs one of the administrator's programs to its end; its exit code.
int Run(const BenchMachine& machine, std::vector<std::string> argv) {
  // Names the output files in turn, so a long series of reloads uses four of them: run 4 gets the
  // file name of run 0 again. The counter is unsynchronised, which is enough as long as only the
  // main thread runs tools.
  static int runs = 0;
  ChildOptions options;
  // The caller passes the bare program name as the first element, so argv must not be empty.
  argv[0] = Sibling(argv[0]).string();
  options.argv = std::move(argv);
  options.output = machine.root() / ("reload-tool-" + std::to_string(runs++ % 4) + ".out");
  ChildProcess child(std::move(options));
  child.WaitExit(std::chrono::seconds(120));
  return child.Stop();
}

std::string Address(const emulation::Absl& a) {
  return std::to_string(a.Board) + ":" + std::to_string(a.Bus) + ":" + std::to_string(a.ScsiId) +
         ":" + std::to_string(a.Lun);
}

// The two times serve twice: their difference is the latency, and the pair itself decides which
// reloads the command overlapped.
struct Sent {
  Clock::time_point start, end;
  bool good = false;
  double us() const { return std::chrono::duration<double, std::micro>(end - start).count(); }
};

// Sorts its own copy, so the caller's order is kept, and picks index floor(q * n). Of 4 values the
// median is index 2, the upper of the middle two; of 10 values the 0.99 quantile is index 9, the
// largest. The clamp matters for q = 1, which would land one past the end. No values give 0.
double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()));
  return values[at];
}

}  // namespace

ReloadFigures MeasureReloads(int reloads, double seconds, const std::atomic<bool>& stop,
                             std::ostream& progress) {
  MachineOptions machine_options;
  machine_options.layout = TwoSplitLibraries();
  BenchMachine machine(progress, machine_options);
  machine.SetTracing(false);
  // The stream is a temporary that closes at the end of this statement, so the text is written out
  // before the first tool starts.
  std::ofstream(machine.root() / "system32" / "changers.txt")
      << "SIMLIB | BENCH LIBRARY | 0x1 | 0x0 | 1 | 4 | 10 | 2 | 992 | benchmark library\n";
  progress << "tessera-bench: configuring two libraries, each split in two\n";
  for (const emulation::Absl& a : machine.physical()) {
    if (Run(machine, {"tessera-engine-config", "add-library", "--address", Address(a), "--probe",
                      "--cleaning-slot", "10"}) != 0) {
      throw std::runtime_error("tessera-engine-config add-library " + Address(a) + " failed");
    }
  }
  // Kept in a variable because the reload loop runs the same command again to undo its unsplit.
  // The parts take 5 and 4 slots, 9 of the 10, since slot 10 was named as the cleaning slot above.
  const std::vector<std::string> split_second = {"tessera", "split",  "5",    "--part",
                                                 "6,7:5",   "--part", "8,9:4"};
  if (Run(machine, {"tessera", "split", "0", "--part", "1,2:5", "--part", "3,4:4"}) != 0 ||
      Run(machine, split_second) != 0) {
    throw std::runtime_error("tessera split failed");
  }

  progress << "tessera-bench: starting the tape engine\n";
  ChildOptions engine_options;
  engine_options.argv = {Sibling("tapeengine").string()};
  engine_options.output = machine.root() / "tapeengine.out";
  ChildProcess engine(engine_options);
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  // Readiness is recognised by this text in the engine's output file, so the text must stay in
  // step with what the engine prints. An engine that exits early ends the wait at once instead of
  // after the 60 seconds.
  while (ReadFile(engine_options.output).find("tapeengine: serving") == std::string::npos) {
    if (Clock::now() > give_up || !engine.running()) {
      throw std::runtime_error("the tape engine did not serve: " +
                               ReadFile(engine_options.output));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int port = VirtualAdapterPort();

  scsi_host::HostAdapter host;
  OpenVirtualHost(port, &host);
  const scsi_host::ScsiCommand tur = TestUnitReadyCommand(0);
  // Used by one thread at a time: the main thread until the sender starts, then the sender until
  // it is joined. A command is good only if the pass-through worked and the SCSI status is 0.
  auto send = [&] {
    Sent s;
    scsi_host::ScsiResult result;
    s.start = Clock::now();
    const DWORD rc = host.PassThrough(tur, {}, &result);
    s.end = Clock::now();
    s.good = rc == ERROR_SUCCESS && result.scsi_status == 0;
    return s;
  };
  // The result is dropped on purpose; inside the loop below this answer would be counted as an
  // error.
  send();  // the changer's power-on report

  ReloadFigures figures;
  std::vector<double> normal;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until && !stop) {
    // Failed commands are counted but not timed, so a quick refusal cannot pull the undisturbed
    // median down.
    const Sent s = send();
    if (s.good) {
      normal.push_back(s.us());
    } else {
      ++figures.errors;
    }
  }
  figures.normal = normal.size();
  figures.normal_median_us = Quantile(normal, 0.5);
  figures.normal_p99_us = Quantile(normal, 0.99);
  figures.normal_worst_us = normal.empty() ? 0 : *std::max_element(normal.begin(), normal.end());

  progress << "tessera-bench: " << reloads << " reloads while a host sends\n";
  std::atomic<bool> done{false};
  // Belongs to the sender thread until join(); the main thread must not read it earlier, as
  // push_back may move the elements.
  std::vector<Sent> sent;
  std::thread sender([&] {
    while (!done) sent.push_back(send());
  });
  std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
  // Even rounds unsplit and odd rounds split again, so each round finds something to change. Three
  // reloads run unsplit, split, unsplit and leave the second library whole.
  for (int r = 0; r < reloads && !stop; ++r) {
    std::vector<std::string> change =
        r % 2 == 0 ? std::vector<std::string>{"tessera", "unsplit", "5"} : split_second;
    change.push_back("--apply");
    // The window covers the tool's whole run, from before its process starts until its exit, and
    // so includes more than the engine's own work. A failed run still adds a window and counts as
    // a reload, besides the error.
    const auto begin = Clock::now();
    if (Run(machine, change) != 0) ++figures.errors;
    windows.emplace_back(begin, Clock::now());
    ++figures.reloads;
  }
  done = true;
  sender.join();
  std::vector<double> slowest;
  for (const auto& [begin, end] : windows) {
    // -1 marks a window that no command overlapped. Such a window is left out, since a 0 would
    // lower the median. For a window from 100 to 200, a command from 90 to 110 overlaps and one
    // from 200 to 205 does not.
    double worst = -1;
    for (const Sent& s : sent) {
      if (s.start < end && s.end > begin) worst = std::max(worst, s.us());
    }
    if (worst >= 0) slowest.push_back(worst);
  }
  for (const Sent& s : sent) {
    if (!s.good) ++figures.errors;
    for (const auto& [begin, end] : windows) {
      if (s.start < end && s.end > begin) {
        ++figures.during;
        // A long command may span two windows; leaving the loop at the first match counts it once.
        break;
      }
    }
  }
  // This is the median of the per-reload maxima, not of all commands sent during reloads, so it
  // tells how long the worst wait in a typical reload is.
  figures.reload_median_us = Quantile(slowest, 0.5);
  figures.reload_worst_us = slowest.empty() ? 0 : *std::max_element(slowest.begin(), slowest.end());
  host.Close();
  engine.Stop();
  return figures;
}

void PrintReloadFigures(std::ostream& out, const ReloadFigures& f) {
  char line[200];
  out << "Reloads: TEST UNIT READY of a virtual changer that the reloads do not change, back to\n"
         "back, while the tape engine reloads " << f.reloads
      << " times (each changing the other library\nwith tessera unsplit|split --apply)\n\n";
  std::snprintf(line, sizeof line, "%-44s %10s %10s %10s\n", "", "median us", "p99 us",
                "worst us");
  out << line;
  std::snprintf(line, sizeof line, "%-44s %10.1f %10.1f %10.1f\n", "without a reload",
                f.normal_median_us, f.normal_p99_us, f.normal_worst_us);
  out << line;
  std::snprintf(line, sizeof line, "%-44s %10.1f %10s %10.1f\n",
                "the slowest command during each reload", f.reload_median_us, "-",
                f.reload_worst_us);
  out << line;
  // Both differences are taken against the undisturbed median, the worst one too: a median of 40
  // us and a slowest command of 55 us give 15 us added. A negative figure is possible and is
  // printed as it is.
  std::snprintf(line, sizeof line, "%-44s %10.1f %10s %10.1f\n", "added by a reload (against the median)",
                f.reload_median_us - f.normal_median_us, "-",
                f.reload_worst_us - f.normal_median_us);
  out << line;
  out << f.during << " commands overlapped a reload; " << f.errors << " failed\n\n";
}

}  // namespace tessera::bench
