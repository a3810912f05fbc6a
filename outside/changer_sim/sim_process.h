// Runs changer-sim for a test, as a separate process in the test's machine
// root (make a tessera::testing::ScopedMachineRoot first).
//
//   SimulatedLibrary lib(ExampleDescription("autoloader.library"));
//   ASSERT_TRUE(lib.Start()) << lib.Output();
//   RawTestUnitReady(lib.absl().board, lib.absl().bus, lib.absl().id, lib.absl().lun);
//
// The description is written to <root>/changer-sim/<serial>.library and the
// simulator always keeps a command log at <root>/changer-sim/<serial>.log
// (format in command_log.h; ReadCommandLog parses it). Destruction kills the
// simulator (SIGKILL) if it still runs.
//
// Not thread-safe; one test thread drives it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "raw_scsi/absl.h"
#include "raw_scsi/scsi_codes.h"
#include "testing/subprocess.h"

namespace tessera::changer_sim::testing {

// The text of an example description shipped in outside/changer_sim/examples.
std::string ExampleDescription(const std::string& file_name);

class SimulatedLibrary {
 public:
  // `description` is the description file's text; `extra_args` are added to
  // the command line (such as "--fault", "fail_move 1").
  explicit SimulatedLibrary(std::string description, std::vector<std::string> extra_args = {});
  ~SimulatedLibrary();
  SimulatedLibrary(const SimulatedLibrary&) = delete;
  SimulatedLibrary& operator=(const SimulatedLibrary&) = delete;

  // Starts the simulator and waits (up to 30 s) until it is listed in the
  // registry. False when it exits or does not come up; Output() tells why.
  bool Start();
  // SIGKILL, then waits for the exit.
  void Kill();
  // SIGTERM; returns the exit code.
  int Stop();
  bool running();

  const cdbxfer::Absl& absl() const { return absl_; }
  const std::string& serial() const { return serial_; }
  pid_t pid() const;
  std::filesystem::path description_file() const;
  std::filesystem::path state_file() const;
  std::filesystem::path command_log() const;
  // What the simulator wrote to stdout and stderr so far.
  std::string Output() const;

 private:
  std::string description_;
  std::vector<std::string> extra_args_;
  std::string serial_;
  cdbxfer::Absl absl_;
  std::unique_ptr<tessera::testing::Subprocess> process_;
};

struct LoggedCommand {
  pid_t pid = 0;
  std::uint8_t op = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t status = 0;
  scsi::SenseCode sense;
  std::vector<std::uint8_t> cdb;
  std::vector<std::uint8_t> data_out;
};

// The lines of a command log; lines that do not parse are skipped.
std::vector<LoggedCommand> ReadCommandLog(const std::filesystem::path& file);

}  // namespace tessera::changer_sim::testing
