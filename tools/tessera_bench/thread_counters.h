// What a process's threads spend on the way of a command besides time:
// context switches (voluntary and involuntary, from
// /proc/PID/task/TID/status) and system calls (a perf counter on the
// raw_syscalls:sys_enter tracepoint for each thread).
//
// System calls are counted only where the kernel lets this process open
// that tracepoint for other processes' threads (root or CAP_PERFMON, tracefs
// mounted); elsewhere syscalls() is empty and why_no_syscalls() says why.
// Context switches are always counted. Threads that start after Attach are
// counted for context switches but not for system calls; threads that end
// before Read lose what they did in between.
//
// Thread safety: none; one thread owns the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "raw_scsi/unique_fd.h"

namespace tessera::bench {

struct CounterSample {
  std::uint64_t context_switches = 0;
  std::optional<std::uint64_t> syscalls;
};

class ThreadCounters {
 public:
  // Watches every thread of process `pid`, or only thread `only_thread` of
  // it when that is not 0.
  explicit ThreadCounters(pid_t pid, pid_t only_thread = 0);
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;
  ThreadCounters(ThreadCounters&&) = default;
  ThreadCounters& operator=(ThreadCounters&&) = default;

  // Takes the starting point: the threads running now and their counts.
  void Attach();
  // What the watched threads did since Attach.
  CounterSample Read();

  // Empty when system calls can be counted here.
  static std::string why_no_syscalls();

 private:
  struct Thread {
    std::uint64_t switches_at_attach = 0;
    cdbxfer::UniqueFd syscall_counter;  // invalid when not counted
  };
  std::map<pid_t, std::uint64_t> ReadSwitches() const;

  pid_t pid_;
  pid_t only_thread_;
  std::map<pid_t, Thread> threads_;
  bool syscalls_complete_ = true;
};

}  // namespace tessera::bench
