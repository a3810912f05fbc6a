#include "tools/tessera_bench/bench_machine.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_client/device_map_reader.h"
#include "port_client/port_service.h"
#include "port_driver/remote_device_port.h"
#include "raw_scsi/simulated_libraries.h"
#include "tools/tessera_bench/library_layout.h"

namespace tessera::bench {
namespace {

// SetTracing writes the level under this key and the log directory under the next one.
constexpr char kDebugKey[] = "SOFTWARE\\Quarrix\\Stellan\\Base\\TapeEngine\\DEBUG";
constexpr char kPathKey[] = "SOFTWARE\\Quarrix\\Stellan\\Base\\Path";
// The trace writer never opens a log path longer than this.
constexpr std::size_t kMaxTracePath = 99;



// Only the key's existence matters, so the handle is dropped on return.
void CreateMachineKey(std::string_view path, reg::KeyOptions options) {
  reg::RegKey key;
  const DWORD error = reg::CreateKey(reg::RegKey::LocalMachine(), path, &key, options);
  if (error != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the registry key " + std::string(path) + " (error " +
                             std::to_string(error) + ")");
  }
}

}  // namespace

// Checks for the program before it is started, because a failed exec would show only as a child
// that exits with 127.
std::filesystem::path Sibling(const std::string& program) {
  std::filesystem::path path = ProgramDirectory() / program;
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error(path.string() + " is missing; build the '" + program +
                             "' target as well");
  }
  return path;
}

// mkdtemp replaces the six X's in place, hence the writable string, and creates the directory
// under a name not yet in use. Children started after the setenv inherit the variable.
MachineRoot::MachineRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessera-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make a machine root in " +
                             std::filesystem::temp_directory_path().string());
  }
  path_ = tmpl;
  setenv("TESSERA_MACHINE", path_.c_str(), 1);
}

MachineRoot::~MachineRoot() {
  // Being set is enough; the variable's value is not looked at.
  if (std::getenv("TESSERA_KEEP_MACHINE") != nullptr) return;
  // A child that has only just ended may still be closing its files.
  std::error_code ec;
  // Up to five tries, 100 ms apart. The error_code overload keeps remove_all from throwing file
  // errors out of a destructor, and a lasting failure is only reported.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cerr << "tessera-bench: cannot remove the machine root " << path_.string() << ": "
            << ec.message() << "\n";
}

// root_ is not in the initialiser list but is constructed before this body, so the environment
// already names the new root here.
BenchMachine::BenchMachine(std::ostream& progress, MachineOptions options)
    : options_(std::move(options)) {
  const std::string log = (log_directory() / "TESSERA.LOG").string();
  // The log's path adds 16 characters, "/log/TESSERA.LOG", to the root's, so the root may have at
  // most 83. Under /tmp it has 25, which gives 41. The check comes before any process is started.
  if (log.size() > kMaxTracePath) {
    throw std::runtime_error("the trace log path " + log +
                             " is too long for the trace writer; set TMPDIR to a shorter "
                             "directory");
  }
  // Keys a machine has from its boot.
  CreateMachineKey("HARDWARE\\Devicemap\\Scsi", reg::KeyOptions::kVolatile);
  CreateMachineKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System",
                   reg::KeyOptions::kNonVolatile);
  // The destructor does not run for an object whose constructor throws, so the handler repeats its
  // steps. StopDriverService does nothing if the service never started.
  try {
    for (std::size_t k = 0; k < layout().libraries.size(); ++k) {
      progress << "tessera-bench: starting simulated library " << PhysicalLibrarySerial(k) << "\n";
      StartSimulator(k);
    }
    progress << "tessera-bench: starting the driver service\n";
    StartDriverService();
  } catch (...) {
    StopDriverService();
    simulators_.clear();
    throw;
  }
}

// The service stops while its libraries are still there. root_ is destroyed after this body, when
// the simulators no longer use the directory.
BenchMachine::~BenchMachine() {
  StopDriverService();
  simulators_.clear();
}

// Returns only once the library is listed as present. That keeps physical_ and simulators_ in
// layout order, with the same index k in both.
void BenchMachine::StartSimulator(std::size_t k) {
  const std::string serial = PhysicalLibrarySerial(k);
  const std::filesystem::path dir = root() / "changer-sim";
  std::filesystem::create_directories(dir);
  const std::filesystem::path description = dir / (serial + ".library");
  const std::filesystem::path output = dir / (serial + ".out");
  // The temporary stream closes at the end of this statement, so the description is complete on
  // disk before the simulator opens it.
  std::ofstream(description) << PhysicalLibraryDescription(layout(), k);

  ChildOptions options;
  options.argv = {Sibling("changer-sim").string(), description.string()};
  if (!options_.latency.empty()) {
    options.argv.push_back("--latency");
    options.argv.push_back(options_.latency);
  }
  if (std::find(options_.logged.begin(), options_.logged.end(), k) != options_.logged.end()) {
    options.argv.push_back("--command-log");
    options.argv.push_back(CommandLog(k).string());
  }
  options.output = output;
  auto child = std::make_unique<ChildProcess>(std::move(options));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const cdbxfer::SimulatedLibrary& lib : cdbxfer::ListSimulatedLibraries()) {
      // The serial alone could belong to a simulator of another benchmark; the process id ties the
      // entry to this child.
      if (lib.serial == serial && lib.process_id == static_cast<DWORD>(child->pid())) {
        physical_.push_back(
            {static_cast<std::uint16_t>(lib.absl.board), static_cast<std::uint16_t>(lib.absl.bus),
             static_cast<std::uint16_t>(lib.absl.id), static_cast<std::uint16_t>(lib.absl.lun)});
        simulators_.push_back(std::move(child));
        return;
      }
    }
    // A child that has already ended will never be listed, so there is no point in waiting out the
    // 30 seconds.
    if (!child->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stops and reaps the child first, so that the output read for the message is complete.
  child.reset();
  throw std::runtime_error("simulated library " + serial + " did not start:\n" + ReadFile(output));
}

void BenchMachine::StartDriverService() {
  // The service's image file names the driver daemon built beside us.
  std::ofstream(platform::DriversDir() / "vhbadrv.sys") << "# the remote device port driver\n"
                                                        << Sibling("vhbadrv").string() << "\n";
  if (!InstallRemoteDevicePortDriver()) {
    throw std::runtime_error("cannot install the driver service (error " +
                             std::to_string(GetLastError()) + ")");
  }
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  platform::ScHandle service =
      platform::OpenService(manager, rdp::kServiceName, platform::SERVICE_ALL_ACCESS);
  if (!platform::StartService(service)) {
    throw std::runtime_error("cannot start the driver service (error " +
                             std::to_string(GetLastError()) + "):\n" +
                             ReadFile(platform::RunDir() / "services" / "vhbadrv.log"));
  }
  // Set only after a successful start, as it decides whether StopDriverService has anything to
  // stop.
  service_started_ = true;
  // "<pid> <start time>", as the service manager keeps it.
  std::ifstream(platform::RunDir() / "services" / "vhbadrv.pid") >> driver_pid_;
}

// The path is formed for any k, but a simulator is told to write there only when k is in
// options_.logged.
std::filesystem::path BenchMachine::CommandLog(std::size_t k) const {
  return root() / "changer-sim" / (PhysicalLibrarySerial(k) + ".commands");
}

// The flag is cleared before the stop request, so a second call returns at once.
void BenchMachine::StopDriverService() {
  if (!service_started_) return;
  service_started_ = false;
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  platform::ScHandle service =
      platform::OpenService(manager, rdp::kServiceName, platform::SERVICE_ALL_ACCESS);
  platform::ServiceStatus status{};
  platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status);
}

// Each step runs only if those before it succeeded, so the error reported is that of the first
// failure. The directory and the LOG value are written when tracing is turned off, too.
void BenchMachine::SetTracing(bool on) {
  const std::string log = log_directory().string();
  std::filesystem::create_directories(log_directory());
  reg::RegKey debug, path;
  DWORD error = reg::CreateKey(reg::RegKey::LocalMachine(), kDebugKey, &debug);
  if (error == ERROR_SUCCESS) error = reg::SetDword(debug, "LEVEL", on ? 2 : 0);
  if (error == ERROR_SUCCESS) error = reg::CreateKey(reg::RegKey::LocalMachine(), kPathKey, &path);
  if (error == ERROR_SUCCESS) error = reg::SetString(path, "LOG", log);
  if (error != ERROR_SUCCESS) {
    throw std::runtime_error("cannot write the trace settings (error " + std::to_string(error) +
                             ")");
  }
}

// Used to put a program's output into an error message; a file that cannot be opened just adds
// nothing.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int VirtualAdapterPort() {
  for (const portlink::DeviceMapUnit& unit : portlink::ReadDeviceMap()) {
    if (unit.on_virtual_adapter) return static_cast<int>(unit.port);
  }
  return -1;
}

void OpenVirtualHost(int port, scsi_host::HostAdapter* host) {
  if (port < 0) throw std::runtime_error("the virtual adapter is not in the device map");
  if (host->Open(static_cast<unsigned>(port)) != ERROR_SUCCESS) {
    throw std::runtime_error("the virtual adapter's host side does not open");
  }
}

scsi_host::ScsiCommand TestUnitReadyCommand(std::uint8_t target) {
  scsi_host::ScsiCommand tur;
  tur.target_id = target;
  tur.cdb = {0x00, 0, 0, 0, 0, 0};
  tur.timeout_seconds = 10;
  return tur;
}

}  // namespace tessera::bench
