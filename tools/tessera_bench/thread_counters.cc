/*
 * Counts the context switches and system calls of a process's threads between two points in time.
 * Attach opens a perf counter for each watched thread and then keeps each thread's switch total as
 * a baseline; Read adds up the counters and subtracts the baselines from fresh totals out of
 * /proc. Both take their list of threads from ReadSwitches. Whether system calls can be counted at
 * all is probed once per process, and the answer is kept as a text that is empty on success.
 * Attach must come before Read, which would otherwise count whole lifetimes of switches.
 */
#include "tools/tessera_bench/thread_counters.h"

#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessera::bench {
namespace {

// The tracepoint's id, or -1 with *why when it cannot be had.
long SysEnterTracepoint(std::string* why) {
  for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::ifstream in(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
    long id = -1;
    if (in >> id) return id;
  }
  *why = "the raw_syscalls:sys_enter tracepoint is not readable (tracefs not mounted?)";
  return -1;
}

// The counter follows one thread on whatever CPU it runs and counts from the moment it opens. A
// failure gives -1 with errno set.
int OpenSyscallCounter(long tracepoint, pid_t tid) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = static_cast<std::uint64_t>(tracepoint);
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Probed once: whether this process may count another process's calls.
const std::string& SyscallProbe() {
  static const std::string why = [] {
    std::string reason;
    const long tracepoint = SysEnterTracepoint(&reason);
    if (tracepoint < 0) return reason;
    const pid_t child = fork();
    // The child only gives the probe a foreign process to open; _exit keeps it from running the
    // parent's exit handlers.
    if (child == 0) {
      pause();
      _exit(0);
    }
    const int fd = child > 0 ? OpenSyscallCounter(tracepoint, child) : -1;
    // Saved here because kill and waitpid may overwrite errno.
    const int error = errno;
    if (child > 0) {
      kill(child, SIGKILL);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (fd < 0) {
      return "perf_event_open of raw_syscalls:sys_enter failed: " +
             std::string(std::strerror(error)) +
             " (needs CAP_PERFMON or kernel.perf_event_paranoid=-1)";
    }
    close(fd);
    return std::string();
  }();
  return why;
}

std::uint64_t SwitchesOf(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string key;
  std::uint64_t total = 0;
  // Reads word by word: totals of 12 voluntary and 3 involuntary switches give 15. A status file
  // that cannot be opened gives 0.
  while (in >> key) {
    if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      std::uint64_t v = 0;
      if (in >> v) total += v;
    }
  }
  return total;
}

}  // namespace

std::string ThreadCounters::why_no_syscalls() { return SyscallProbe(); }

ThreadCounters::ThreadCounters(pid_t pid, pid_t only_thread)
    : pid_(pid), only_thread_(only_thread) {}

std::map<pid_t, std::uint64_t> ThreadCounters::ReadSwitches() const {
  std::map<pid_t, std::uint64_t> out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  if (only_thread_ != 0) {
    out[only_thread_] = SwitchesOf(tasks / std::to_string(only_thread_) / "status");
    return out;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (tid > 0) out[tid] = SwitchesOf(entry.path() / "status");
  }
  return out;
}

void ThreadCounters::Attach() {
  threads_.clear();
  const bool count_syscalls = SyscallProbe().empty();
  std::string ignored;
  const long tracepoint = count_syscalls ? SysEnterTracepoint(&ignored) : -1;
  syscalls_complete_ = count_syscalls;
  // Counters first, then the switches, so that opening them is not counted.
  for (const auto& [tid, switches] : ReadSwitches()) {
    Thread& t = threads_[tid];
    if (count_syscalls) {
      t.syscall_counter.reset(OpenSyscallCounter(tracepoint, tid));
      // One uncounted thread would make the sum too low, so Read then reports no system calls at
      // all.
      if (!t.syscall_counter.valid()) syscalls_complete_ = false;
    }
  }
  for (const auto& [tid, switches] : ReadSwitches()) {
    auto it = threads_.find(tid);
    if (it != threads_.end()) it->second.switches_at_attach = switches;
  }
}

CounterSample ThreadCounters::Read() {
  CounterSample sample;
  std::uint64_t calls = 0;
  for (auto& [tid, t] : threads_) {
    std::uint64_t v = 0;
    if (t.syscall_counter.valid() && read(t.syscall_counter.get(), &v, sizeof v) == sizeof v) {
      calls += v;
    }
  }
  for (const auto& [tid, switches] : ReadSwitches()) {
    auto it = threads_.find(tid);
    // A thread unknown to Attach started later, so its whole total counts.
    const std::uint64_t from = it == threads_.end() ? 0 : it->second.switches_at_attach;
    // A thread that has ended can read as 0, below its baseline; the unsigned difference would
    // wrap.
    if (switches >= from) sample.context_switches += switches - from;
  }
  if (syscalls_complete_) sample.syscalls = calls;
  return sample;
}

}  // namespace tessera::bench
