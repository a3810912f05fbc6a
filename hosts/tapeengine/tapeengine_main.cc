// tapeengine: the host that loads the emulation, as the backup product's tape
// engine does. It calls CHGEMUInitialize at its start, serves until SIGINT or
// SIGTERM, then calls CHGEMUClose; with --check it asks CHGEMUIsLibraryRegular
// about every device section and stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "cli/slow_wait_notice.h"
#include "hosts/tapeengine/chgemu_loader.h"
#include "hosts/tapeengine/dev_links.h"
#include "hosts/tapeengine/engine_presence.h"
#include "hosts/tapeengine/engine_reload.h"
#include "hosts/tapeengine/reload_request.h"
#include "hosts/tapeengine/service_notify.h"
#include "outside/mediakit/mediakit.h"
#include "platform/file_replace.h"
#include "platform/machine.h"
#include "platform/machine_check.h"
#include "platform/registry.h"
#include "platform/registry_store_check.h"
#include "platform/win32_error.h"
#include "port_client/device_map_reader.h"

namespace {

using namespace tessera;

constexpr char kDescription[] =
    "Loads libchgemu.so and starts the virtual changers configured under the tape engine's "
    "registry key, on the machine named by TESSERA_MACHINE. Serves until SIGINT or SIGTERM, "
    "then closes the emulation; SIGHUP presents the configuration anew (`tessera reload`, "
    "`tessera split|unsplit --apply` and `systemctl reload tessera-tapeengine` ask for it; an "
    "administrator who may not signal the engine asks through run/tapeengine.request). It logs its life, one line each, to standard error: the "
    "start, every virtual changer it presents, the stop. When it has nothing to serve it "
    "says so and exits with status 1, unless --wait keeps it waiting.";

// Each line of the engine's life goes to standard error (the journal under
// systemd), whole, at once.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "tapeengine: %s\n", line);
  std::fflush(stderr);
}

// The virtual adapter's changers as the device map lists them.
int CountVirtualChangers() {
  int count = 0;
  for (const portlink::DeviceMapUnit& unit : portlink::ReadDeviceMap()) {
    if (unit.on_virtual_adapter && unit.lun == 0) ++count;
  }
  return count;
}

// The same, one line each.
int LogVirtualChangers() {
  int count = 0;
  for (const portlink::DeviceMapUnit& unit : portlink::ReadDeviceMap()) {
    if (!unit.on_virtual_adapter || unit.lun != 0) continue;
    Log("virtual changer ready at %u:%u:%u:0 (%s)", unit.port, unit.bus, unit.target,
        unit.identifier.c_str());
    ++count;
  }
  return count;
}

// The words of a start-up's or a reload's result.
std::string DescribeInitialize(std::uint32_t code) {
  switch (code) {
    case 0:
      return "started; every configured virtual library is served";
    case 1:
      return "no virtual library is served (no split library is configured, or the "
             "adapter or its connection could not be made)";
    case 487:
      return "out of memory for the adapter description";
    case 1202:
      return "the tape engine configuration has no valid device";
    case 1217:
      return "the remote device port driver could not be installed";
    case 1219:
      return "the driver service could not be stopped after the port was created";
    case 1221:
      return "the driver service could not be started";
    case 1222:
      return "the port object could not be created";
    case tessera::ERROR_NOT_ENOUGH_QUOTA:
      return "the driver takes fewer virtual changers on one port (its MaxDevicesControlled "
             "setting) than the configuration has";
    case 1167:
      return "the virtual adapter's port is not connected";
    default:
      return "the configuration could not be loaded: " +
             tessera::platform::DescribeWin32Error(code);
  }
}

// `type` is the section's device type: the answer 1 is given to every
// device the tape engine drives itself, drives included.
const char* DescribeRegular(std::uint32_t answer, std::uint16_t type) {
  switch (answer) {
    case 0:
      return "no split configuration loaded";
    case 1:
      return type == 17 || type == 18 ? "ordinary library, driven by the tape engine itself"
                                      : "not a library, driven by the tape engine itself";
    case 2:
      return "virtual library";
    case 3:
      return "split physical library";
    default:
      return "unknown answer";
  }
}

// Board, bus, SCSI id, LUN and type from a section's "Info" value.
bool ReadAddress(int device, std::uint16_t out[5], std::string* description) {
  char section[16];
  std::snprintf(section, sizeof section, "DEVICE%d", device);
  char info[256];
  mediakit::ReadProfileText(section, "Info", "", info, sizeof info, nullptr);
  unsigned v[5];
  int used = 0;
  if (std::sscanf(info, " board-%u , bus-%u , scsiid-%u , lun-%u , type-%u ,%n", &v[0], &v[1],
                  &v[2], &v[3], &v[4], &used) < 5 ||
      used == 0) {
    return false;
  }
  for (int i = 0; i < 5; ++i) out[i] = static_cast<std::uint16_t>(v[i]);
  *description = info + used;
  return true;
}

// What a start-up's result says, with the configured virtual libraries that
// cannot be served (named in the log before it).
std::string DescribeStart(std::uint32_t code, std::size_t unserved) {
  if (code != 0 || unserved == 0) return DescribeInitialize(code);
  return "started; " + std::to_string(unserved) + " configured virtual librar" +
         (unserved == 1 ? "y cannot" : "ies cannot") +
         " be served (named above), the others are served";
}

// Every device section's answer, then the configured virtual libraries that
// cannot be served; with `json`, one object {"sections": [...],
// "unservable": [...]} on standard output for scripts. 1 when some cannot be
// served.
int Check(tapeengine::ChgemuLibrary& chgemu, const std::vector<std::string>& unserved,
          bool json) {
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (int device = 0; device < 255; ++device) {
    char section[16];
    std::snprintf(section, sizeof section, "DEVICE%d", device);
    if (mediakit::ProbeProfileSection(section, nullptr) != 0) break;
    std::uint16_t a[5];
    std::string description;
    if (!ReadAddress(device, a, &description)) {
      if (json) {
        sections.push_back({{"section", section}, {"valid", false}});
      } else {
        std::printf("%-9s no valid Info value\n", section);
      }
      continue;
    }
    std::uint32_t answer =
        chgemu.IsLibraryRegular(static_cast<std::uint16_t>(device), a[0], a[1], a[2], a[3]);
    if (json) {
      sections.push_back({{"section", section},
                          {"valid", true},
                          {"address", std::to_string(a[0]) + ":" + std::to_string(a[1]) + ":" +
                                          std::to_string(a[2]) + ":" + std::to_string(a[3])},
                          {"type", a[4]},
                          {"answer", answer},
                          {"meaning", DescribeRegular(answer, a[4])},
                          {"description", description}});
    } else {
      std::printf("%-9s [%u %u %u %u] type %-5u %s (answer %u)  %s\n", section, a[0], a[1], a[2],
                  a[3], a[4], DescribeRegular(answer, a[4]), answer, description.c_str());
    }
  }
  if (json) {
    tessera::tools::PrintJson(std::cout, {{"sections", sections}, {"unservable", unserved}});
  } else {
    for (const std::string& text : unserved) std::printf("%s\n", text.c_str());
  }
  return unserved.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  bool wait = false;
  bool check_json = false;
  std::string library;
  {
    CLI::App app("", "tapeengine");
    tessera::tools::ConfigureApp(app, kDescription);
    app.add_flag("--check", check,
                 "Load the configuration and print for every device section whether it is an "
                 "ordinary, a virtual or a split library, and every configured virtual library "
                 "that cannot be served (then exit status 1); presents nothing and writes "
                 "nothing, so it runs beside a serving tapeengine");
    app.add_flag("--json", check_json, "With --check: one JSON object for scripts");
    app.add_option("--library", library,
                   "The emulation library to load (default: ../lib/libchgemu.so beside this "
                   "program)")
        ->type_name("PATH");
    app.add_flag("--wait", wait, "Keep serving when there is nothing to serve");
    if (const std::optional<int> usage = tessera::tools::ParseCommandLine(
            app, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr)) {
      return *usage;
    }
  }
  if (std::string problem; !tessera::platform::CheckMachineRoot(
          check ? tessera::platform::MachineUse::kRead : tessera::platform::MachineUse::kWrite,
          &problem)) {
    std::fprintf(stderr, "tapeengine: %s\n", problem.c_str());
    return 1;
  }

  // --check only reads: on a machine without a store it makes none.
  if (check) {
    std::error_code ec;
    if (!std::filesystem::exists(tessera::platform::RegistryPathName(), ec)) {
      if (check_json) {
        tessera::tools::PrintJson(std::cout, {{"sections", nlohmann::ordered_json::array()},
                                              {"unservable", nlohmann::ordered_json::array()}});
      } else {
        std::printf("no device sections: this machine has no registry store yet\n");
      }
      return 0;
    }
  }
  if (tessera::reg::RefuseUnusableRegistryStore(stderr, "tapeengine") != 0) return 1;

  // Block the stop signals before any thread exists, so that every thread
  // the emulation starts inherits the mask and sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);  // reload (engine_reload.h)
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tapeengine::ChgemuLibrary chgemu;
  if (!chgemu.Load(library)) {
    std::fprintf(stderr, "tapeengine: cannot load the emulation: %s\n", chgemu.error().c_str());
    return 1;
  }
  // --check loads the configuration alone and presents nothing, so it runs
  // beside a serving engine. An emulation without the load alone would be
  // started, and take the port over: then it runs only while none serves.
  const bool load_only = check && chgemu.LoadConfiguration != nullptr;

  // A serving tape engine holds this lock. A second serving engine does
  // take over: that is how a hung engine's port is recovered.
  int lock_fd = -1;
  if (!load_only) {
    const auto lock_path = tessera::platform::RunDir() / "tapeengine.lock";
    lock_fd = tessera::platform::OpenOwnFile(lock_path, O_RDWR | O_CREAT);
    const bool locked = lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    if (check && !locked) {
      std::fprintf(stderr, "tapeengine: --check refused: a tapeengine serves this machine\n");
      return 1;
    }
  }

  std::uint32_t code = 0;
  if (load_only) {
    code = chgemu.LoadConfiguration();
  } else {
    Log("starting (pid %d, machine %s)", static_cast<int>(getpid()),
        tessera::platform::MachineRootName().c_str());
    tessera::tools::SlowWaitNotice notice("tapeengine",
                                          "the driver service and the virtual adapter");
    code = chgemu.Initialize();
  }
  const std::vector<std::string> unserved = chgemu.Unserved();
  if (!load_only) {
    for (const std::string& text : unserved) Log("%s", text.c_str());
    Log("%s (start-up result %u)", DescribeStart(code, unserved.size()).c_str(), code);
  }

  int status = 0;
  if (check) {
    status = Check(chgemu, unserved, check_json);
  } else {
    int served = LogVirtualChangers();
    // A started emulation enters its changers in the device map; give a
    // slow one a moment before saying nothing is served.
    for (int i = 0; served == 0 && code == 0 && i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      served = LogVirtualChangers();
    }
    if (served == 0 && !wait) {
      Log("nothing to serve: no virtual changer is presented (split a library with 'tessera "
          "split', or start with --wait); closing");
      chgemu.Close();
      Log("closed");
      return 1;
    }
    // The changers' device nodes for programs that use SCSI generic devices,
    // there before the engine says it serves.
    tapeengine::DevLinks dev_links;
    dev_links.Start();
    Log("serving %d virtual changer%s; stop with SIGINT or SIGTERM, reload with SIGHUP", served,
        served == 1 ? "" : "s");
    tapeengine::NotifyServiceManager("READY=1\nSTATUS=serving " + std::to_string(served) +
                                     " virtual changer" + (served == 1 ? "" : "s"));
    tapeengine::ReloadRequests requests;
    if (!requests.Start()) {
      Log("reload requests of administrators cannot be taken (%s); SIGHUP still reloads",
          tapeengine::ReloadRequestPath().c_str());
    }
    tapeengine::PublishEnginePid(getpid());
    const int signal_number = tapeengine::ServeUntilStopped(
        chgemu, stop, DescribeInitialize, [] { return CountVirtualChangers(); },
        [&dev_links] { dev_links.Wake(); });
    dev_links.Stop();
    Log("%s received, closing", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  }
  if (!check) tapeengine::NotifyServiceManager("STOPPING=1");
  chgemu.Close();
  if (!load_only) Log("closed");
  return status;
}
