// tessera-tcmu: the kernel SCSI target's user-space backstore for the
// virtual changers. Every TCMU device whose subtype is "tessera" (made by
// `tessera-export create`) is served by a thread of its own, which answers
// the device's commands through the virtual changer its configuration
// names. Devices that appear later are picked up within a second; a device
// that goes away ends its thread. Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cli/version.h"
#include "platform/system_roots.h"
#include "tcmu/changer_forwarder.h"
#include "tcmu/export_identity.h"
#include "tcmu/tcmu_device.h"

namespace {

constexpr char kUsage[] =
    "usage: tessera-tcmu [--once]\n"
    "\n"
    "Serves the kernel SCSI target's TCMU devices of subtype \"tessera\": each\n"
    "answers its commands through the virtual changer its configuration names\n"
    "(TAG/virtual-PORT-TARGET), on the machine named by TESSERA_MACHINE. Only the\n"
    "devices whose TAG names this machine root are served (tessera-export makes\n"
    "them so); another machine's are left to its own handler. New devices are\n"
    "picked up within a second. Runs until SIGTERM or SIGINT.\n"
    "\n"
    "  --once     list the devices it would serve, and stop\n"
    "  --help     this text\n"
    "  --version  the version\n";

// Shared by the signal handler, the main loop and each device thread. Once true it stays true, and
// the loops notice it by polling, so nothing has to be woken.
std::atomic<bool> g_stop{false};

// Only stores the flag, because little else is allowed in a signal handler; closing devices and
// joining threads is left to the ordinary code.
void OnSignal(int) { g_stop.store(true); }

// The backstore's cmd_time_out: how long the kernel waits for an answer.
std::uint32_t CommandTimeOut(const tessera::tcmu::TcmuDeviceInfo& info) {
  std::ifstream in(tessera::platform::ConfigfsTargetRoot() / "core" / ("user_" + info.hba) /
                   info.name / "attrib" / "cmd_time_out");
  unsigned long seconds = 0;
  return in >> seconds && seconds < 86400 ? static_cast<std::uint32_t>(seconds) : 0;
}

void ServeDevice(tessera::tcmu::TcmuDeviceInfo info, tessera::tcmu::VirtualAddress address,
                 std::atomic<bool>* done) {
  tessera::tcmu::TcmuDevice device;
  if (int error = device.Open(info); error != 0) {
    std::fprintf(stderr, "tessera-tcmu: cannot open %s for %s: %s%s\n", info.uio.c_str(),
                 info.config.c_str(), std::strerror(error),
                 error == EACCES || error == EPERM
                     ? " (the TCMU handler's device nodes are root's: run tessera-tcmu as root)"
                     : "");
    done->store(true);
    return;
  }
  std::fprintf(stderr, "tessera-tcmu: serving %s on %s\n", info.config.c_str(), info.uio.c_str());
  // A handler before this one may have run them: never again.
  if (const int left = device.AnswerLeftOver(); left > 0) {
    std::fprintf(stderr,
                 "tessera-tcmu: %s: %d command%s left by a handler that ended answered as after a "
                 "reset (6/29/00), not run\n",
                 info.config.c_str(), left, left == 1 ? "" : "s");
  }
  tessera::tcmu::ChangerForwarder forwarder(address, CommandTimeOut(info));
  // TESSERA_TCMU_TRACE=1: one line per command, for finding what a host sends.
  const char* trace_setting = std::getenv("TESSERA_TCMU_TRACE");
  const bool trace = trace_setting != nullptr && std::strcmp(trace_setting, "1") == 0;
  auto handler = [&](const tessera::tcmu::Command& c) {
    tessera::tcmu::Answer answer = forwarder.Forward(c);
    if (trace) {
      std::fprintf(stderr, "tessera-tcmu: %s op %02x length %zu: status %u, %zu bytes%s\n",
                   info.config.c_str(), c.cdb[0], c.data_length, answer.scsi_status,
                   answer.data.size(),
                   answer.sense.size() > 13
                       ? (" sense " + std::to_string(answer.sense[2] & 0x0F) + "/" +
                          std::to_string(answer.sense[12]) + "/" + std::to_string(answer.sense[13]))
                             .c_str()
                       : "");
    }
    return answer;
  };
  if (trace)
    std::fprintf(stderr, "tessera-tcmu: %s: %s\n", info.uio.c_str(),
                 device.DescribeMailbox().c_str());
  int idle = 0;
  while (!g_stop.load()) {
    int answered = device.Serve(handler, std::chrono::milliseconds(250));
    if (answered < 0) break;
    // Every few seconds without work, the mailbox: shows a ring the kernel fills but we miss.
    if (trace && (answered > 0 ? (idle = 0) : ++idle) == 20) {
      std::fprintf(stderr, "tessera-tcmu: %s idle: %s\n", info.uio.c_str(),
                   device.DescribeMailbox().c_str());
    }
  }
  std::fprintf(stderr, "tessera-tcmu: %s on %s ends\n", info.config.c_str(), info.uio.c_str());
  done->store(true);
}

}  // namespace

int main(int argc, char** argv) {
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", tessera::tools::VersionLine("tessera-tcmu").c_str());
      return 0;
    } else if (std::strcmp(argv[i], "--once") == 0) {
      once = true;
    } else {
      std::fprintf(stderr, "tessera-tcmu: unknown %s '%s'\nTry 'tessera-tcmu --help'.\n",
                   argv[i][0] == '-' ? "option" : "argument", argv[i]);
      return 2;
    }
  }
  if (once) {
    const std::string tag = tessera::tcmu::ThisMachine().tag;
    for (const auto& d : tessera::tcmu::FindTcmuDevices()) {
      const auto tagged = tessera::tcmu::SplitDeviceConfig(d.config);
      if (d.subtype != "tessera" || !tagged || tagged->tag != tag) continue;
      std::printf("%s %s/%s %s\n", d.uio.c_str(), d.hba.c_str(), d.name.c_str(), d.config.c_str());
    }
    return 0;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  struct Running {
    std::thread thread;
    std::unique_ptr<std::atomic<bool>> done;
  };
  std::map<std::string, Running> running;  // by UIO device
  std::set<std::string> passed;            // others' devices, told once
  const tessera::tcmu::ExportIdentity self = tessera::tcmu::ThisMachine();
  std::fprintf(stderr, "tessera-tcmu: started for machine %s\n", self.tag.c_str());
  while (!g_stop.load()) {
    const auto devices = tessera::tcmu::FindTcmuDevices();
    // A UIO name comes back for a new device once its old one is gone.
    std::erase_if(passed, [&](const std::string& uio) {
      return std::none_of(devices.begin(), devices.end(),
                          [&](const auto& d) { return d.uio == uio; });
    });
    for (const auto& info : devices) {
      if (info.subtype != "tessera" || running.count(info.uio) || passed.count(info.uio)) continue;
      // Another machine root's backstores (or an earlier version's, which
      // name no machine) are its handler's to serve.
      const auto tagged = tessera::tcmu::SplitDeviceConfig(info.config);
      if (!tagged || tagged->tag != self.tag) {
        std::fprintf(stderr, "tessera-tcmu: %s is not this machine's ('%s'): left alone\n",
                     info.uio.c_str(), info.config.c_str());
        passed.insert(info.uio);
        continue;
      }
      auto address = tessera::tcmu::ParseVirtualName(tagged->changer);
      Running r;
      r.done = std::make_unique<std::atomic<bool>>(false);
      r.thread = std::thread(ServeDevice, info, *address, r.done.get());
      running.emplace(info.uio, std::move(r));
    }
    for (auto it = running.begin(); it != running.end();) {
      if (it->second.done->load()) {
        it->second.thread.join();
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    for (int i = 0; i < 10 && !g_stop.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  for (auto& [uio, r] : running) r.thread.join();
  std::fprintf(stderr, "tessera-tcmu: stopped\n");
  return 0;
}
