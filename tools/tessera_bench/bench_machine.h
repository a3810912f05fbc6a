// The benchmark's own machine: a fresh machine root (a new temporary
// directory, exported as TESSERA_MACHINE), the simulated libraries of a
// layout, and the driver service "vhbadrv" installed and running.
//
// Destruction stops the service and the simulators and removes the root
// (kept when TESSERA_KEEP_MACHINE is set). Make it before any other platform
// call of the process, and destroy whatever uses the driver first.
//
// Not thread-safe; the main thread owns it.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "emulation/physical_changer.h"
#include "port_driver/host_client.h"
#include "tools/tessera_bench/child_process.h"
#include "tools/tessera_bench/library_layout.h"

namespace tessera::bench {

// A program of the build beside this one; throws std::runtime_error when it
// is missing.
std::filesystem::path Sibling(const std::string& program);

// The whole of a text file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// The virtual adapter's SCSI port number from the device map, -1 when the
// adapter is not there.
int VirtualAdapterPort();

// Opens the host side of the virtual adapter `port` (as VirtualAdapterPort
// gives it) into *host; throws std::runtime_error when there is none.
void OpenVirtualHost(int port, scsi_host::HostAdapter* host);

// A TEST UNIT READY to `target` with a 10 s time-out.
scsi_host::ScsiCommand TestUnitReadyCommand(std::uint8_t target);

// A machine root for the life of the object.
class MachineRoot {
 public:
  MachineRoot();
  ~MachineRoot();
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct MachineOptions {
  Layout layout = StandardLayout();
  // changer-sim's --latency model for every library; empty: none.
  std::string latency;
  // Libraries (by index) that keep a command log (see CommandLog below).
  std::vector<std::size_t> logged;
};

class BenchMachine {
 public:
  // Starts everything, reporting each step on `progress`. Throws
  // std::runtime_error, with what went wrong, when a step fails (also when
  // the root's path is too long for the trace log); what was started by then
  // is stopped again.
  BenchMachine(std::ostream& progress, MachineOptions options);
  ~BenchMachine();
  BenchMachine(const BenchMachine&) = delete;
  BenchMachine& operator=(const BenchMachine&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  const Layout& layout() const { return options_.layout; }
  // The physical libraries' addresses, in layout order.
  std::span<const emulation::Absl> physical() const { return physical_; }
  // Process ids of the simulators (layout order) and of the driver daemon.
  pid_t simulator_pid(std::size_t k) const { return simulators_.at(k)->pid(); }
  pid_t driver_pid() const { return driver_pid_; }
  // Library k's command log, when it keeps one (see MachineOptions).
  std::filesystem::path CommandLog(std::size_t k) const;

  // Sets the tape engine's debug level (2 on, 0 off) and the log directory
  // (root/log); the libraries read them when their trace writers initialise.
  // Throws when the registry refuses.
  void SetTracing(bool on);
  std::filesystem::path log_directory() const { return root() / "log"; }

 private:
  void StartSimulator(std::size_t k);
  void StartDriverService();
  void StopDriverService();

  const MachineOptions options_;
  MachineRoot root_;
  std::vector<std::unique_ptr<ChildProcess>> simulators_;
  std::vector<emulation::Absl> physical_;
  bool service_started_ = false;
  pid_t driver_pid_ = -1;
};

}  // namespace tessera::bench
