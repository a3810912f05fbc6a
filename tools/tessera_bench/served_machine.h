// A benchmark machine as an administrator has it: one simulated library,
// configured with tessera-engine-config and split with tessera into
// `virtual_libraries` parts (a drive each or more, the slots shared out,
// the last slot the cleaning slot), and the real tape engine, started and
// stopped on demand, telling its readiness as it tells systemd (READY=1 on
// a notification socket of the benchmark's).
//
// Not thread-safe; the main thread owns it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/child_process.h"

namespace tessera::bench {

struct ServedLibrary {
  std::uint16_t drives = 4;
  std::uint16_t slots = 20;
  std::size_t virtual_libraries = 2;
};

// The demo's library: 4 drives, 20 slots (the last the cleaning slot),
// split in two.
inline constexpr ServedLibrary kDemoLibrary{4, 20, 2};

class ServedMachine {
 public:
  // A new machine with the library configured and split; the driver service
  // runs (BenchMachine's) and has no port object yet. Throws
  // std::runtime_error when a step fails.
  ServedMachine(std::ostream& progress, ServedLibrary library);
  ~ServedMachine();

  const std::filesystem::path& root() const { return machine_.root(); }
  BenchMachine& machine() { return machine_; }

  // Starts the tape engine and waits until it is ready (READY=1), at most
  // 60 s; returns the time from its start to its readiness. Throws when it
  // ends or does not get ready.
  std::chrono::nanoseconds StartEngine();
  // Stops it (SIGTERM), waiting until it has ended.
  void StopEngine();
  // Runs `tessera-service stop|start vhbadrv`; throws when it fails.
  void DriverService(const std::string& verb);
  // When the driver service was last ready (its run record's time), on the
  // system clock; and when the engine was ready.
  std::chrono::system_clock::time_point DriverReadyAt() const;
  std::chrono::system_clock::time_point engine_ready_at() const { return engine_ready_at_; }

  // The virtual adapter's SCSI port number (after a start), -1 when none.
  int VirtualPort() const;
  // The device path of virtual changer `target` (dev/virtual-PORT-TARGET).
  std::filesystem::path DevicePath(int target) const;

 private:
  int RunTool(std::vector<std::string> argv);

  BenchMachine machine_;
  int notify_fd_ = -1;
  std::filesystem::path notify_path_;
  std::unique_ptr<ChildProcess> engine_;
  std::chrono::system_clock::time_point engine_ready_at_{};
  int runs_ = 0;
};

}  // namespace tessera::bench
