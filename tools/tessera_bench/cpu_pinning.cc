/*
 * Moves whole processes onto a few CPUs by setting the affinity of each thread listed under /proc,
 * and keeps one earlier mask per process for the destructor.
 */
#include "tools/tessera_bench/cpu_pinning.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessera::bench {
namespace {

void SetEveryThread(pid_t pid, const cpu_set_t& mask) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    // The id must be positive, since 0 would mean the calling thread.
    if (tid > 0) sched_setaffinity(tid, sizeof mask, &mask);
  }
}

}  // namespace

PinnedCpus::PinnedCpus(std::vector<pid_t> processes, int count)
    : processes_(std::move(processes)) {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (count <= 0 || sched_getaffinity(0, sizeof own, &own) != 0) return;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  // Counts down from the highest: with CPUs 0 to 3 allowed and `count` 1, CPU 3 is taken.
  for (int c = CPU_SETSIZE - 1; c >= 0 && count_ < count; --c) {
    if (CPU_ISSET(c, &own)) {
      CPU_SET(c, &chosen);
      ++count_;
    }
  }
  if (count_ == 0) return;
  for (pid_t pid : processes_) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (pid <= 0 || sched_getaffinity(pid, sizeof mask, &mask) != 0) continue;
    before_[pid] = mask;
    SetEveryThread(pid, chosen);
  }
}

PinnedCpus::~PinnedCpus() {
  for (const auto& [pid, mask] : before_) SetEveryThread(pid, mask);
}

}  // namespace tessera::bench
