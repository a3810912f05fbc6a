// Per command: the context switches and system calls of the sending thread
// (the host), the driver daemon, the tape engine (the port server) and the
// simulated library, and how many commands reached the physical library
// (its command log), over a bounded run of one path sending one command.
//
// The sender is a thread of its own that does nothing else while counted;
// its start and end add at most a few calls to the whole run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "tools/tessera_bench/command_paths.h"
#include "tools/tessera_bench/thread_counters.h"

namespace tessera::bench {

struct CountedProcesses {
  pid_t driver = -1;  // -1: not counted (the direct path)
  pid_t engine = -1;
  pid_t library = -1;
  std::filesystem::path command_log;  // empty: physical commands not counted
};

struct CommandCounts {
  std::uint64_t commands = 0;  // counted commands (those that failed included)
  std::uint64_t errors = 0;
  CounterSample host, driver, engine, library;
  std::uint64_t physical_commands = 0;
  bool physical_counted = false;

  // Per command; syscalls only when every part of the sum was counted.
  double SwitchesPerCommand(bool with_library) const;
  std::optional<double> SyscallsPerCommand(bool with_library) const;
  std::optional<double> PhysicalPerCommand() const;
};

// Sends `command` on `path` up to `most` times or for `at_most`, whichever
// comes first (after a few uncounted ones), and counts.
CommandCounts CountCommand(CommandPath& path, Command command, const CountedProcesses& processes,
                           std::size_t most, std::chrono::duration<double> at_most,
                           const std::atomic<bool>& stop);

// Lines in a command log (0 when it is missing).
std::uint64_t CommandLogLines(const std::filesystem::path& log);

}  // namespace tessera::bench
