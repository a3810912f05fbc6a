/*
 * Counts what a command costs in context switches, system calls and physical commands. A separate
 * thread sends the commands while the caller attaches counters to that thread and to the other
 * processes on the path. The two take turns through flags under one mutex: sender ready, go, done,
 * read.
 */
#include "tools/tessera_bench/command_counts.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace tessera::bench {
namespace {

// Commands sent before the counters are attached, so that first-time work stays out of the
// figures.
constexpr std::size_t kUncounted = 5;

using Clock = std::chrono::steady_clock;

}  // namespace

// For example, 400 switches in the host and 200 in the driver over 200 commands give 3.
double CommandCounts::SwitchesPerCommand(bool with_library) const {
  if (commands == 0) return 0;
  std::uint64_t sum = host.context_switches + driver.context_switches + engine.context_switches;
  if (with_library) sum += library.context_switches;
  return static_cast<double>(sum) / static_cast<double>(commands);
}

// One missing count makes the whole sum unknown, so there is no partial figure.
std::optional<double> CommandCounts::SyscallsPerCommand(bool with_library) const {
  if (commands == 0 || !host.syscalls || !driver.syscalls || !engine.syscalls ||
      (with_library && !library.syscalls)) {
    return std::nullopt;
  }
  std::uint64_t sum = *host.syscalls + *driver.syscalls + *engine.syscalls;
  if (with_library) sum += *library.syscalls;
  return static_cast<double>(sum) / static_cast<double>(commands);
}

std::optional<double> CommandCounts::PhysicalPerCommand() const {
  if (!physical_counted || commands == 0) return std::nullopt;
  return static_cast<double>(physical_commands) / static_cast<double>(commands);
}

std::uint64_t CommandLogLines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::uint64_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

CommandCounts CountCommand(CommandPath& path, Command command, const CountedProcesses& processes,
                           std::size_t most, std::chrono::duration<double> at_most,
                           const std::atomic<bool>& stop) {
  CommandCounts out;
  std::mutex mu;
  std::condition_variable cv;
  pid_t sender_tid = 0;
  bool go = false;
  bool done = false;
  bool read = false;
  std::uint64_t sent = 0, failed = 0;

  // Declared after mu and cv and before the caller's lock. On return the lock is released first,
  // which lets the sender wake from its last wait, and then the thread is joined while mu and cv
  // still exist.
  std::jthread sender([&] {
    for (std::size_t i = 0; i < kUncounted && !stop; ++i) path.Send(command);
    std::unique_lock<std::mutex> lock(mu);
    sender_tid = static_cast<pid_t>(syscall(SYS_gettid));
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    lock.unlock();
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(at_most);
    std::uint64_t n = 0, errors = 0;
    // Ends at whichever limit comes first, so `sent` may be below `most`. Failed commands count as
    // sent, too.
    while (n < most && Clock::now() < until && !stop.load(std::memory_order_relaxed)) {
      if (path.Send(command) < 0) ++errors;
      ++n;
    }
    lock.lock();
    sent = n;
    failed = errors;
    done = true;
    cv.notify_all();
    cv.wait(lock, [&] { return read; });
  });

  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return sender_tid != 0; });
  ThreadCounters host(getpid(), sender_tid);
  std::optional<ThreadCounters> driver, engine, library;
  if (processes.driver > 0) driver.emplace(processes.driver);
  if (processes.engine > 0) engine.emplace(processes.engine);
  if (processes.library > 0) library.emplace(processes.library);
  for (ThreadCounters* c : {&host, driver ? &*driver : nullptr, engine ? &*engine : nullptr,
                            library ? &*library : nullptr}) {
    if (c != nullptr) c->Attach();
  }
  const bool log = !processes.command_log.empty();
  const std::uint64_t lines_before = log ? CommandLogLines(processes.command_log) : 0;
  go = true;
  cv.notify_all();
  cv.wait(lock, [&] { return done; });
  out.host = host.Read();
  if (driver) out.driver = driver->Read();
  if (engine) out.engine = engine->Read();
  if (library) out.library = library->Read();
  // The sender stays until its counts are read; a process not on the path
  // counts as nothing.
  read = true;
  cv.notify_all();
  // A zero, unlike an empty count, lets SyscallsPerCommand still give a result.
  if (!driver) out.driver.syscalls = 0;
  if (!engine) out.engine.syscalls = 0;
  if (!library) out.library.syscalls = 0;
  if (log) {
    // The difference leaves out lines that were in the log before `go`.
    out.physical_commands = CommandLogLines(processes.command_log) - lines_before;
    out.physical_counted = true;
  }
  out.commands = sent;
  out.errors = failed;
  return out;
}

}  // namespace tessera::bench
