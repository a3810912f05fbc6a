// Every thread of a set of processes on one CPU for the life of the object,
// for figures taken when the host, the driver daemon, the tape engine and
// the library share a single processor. Threads they start meanwhile
// inherit it. Destruction gives every thread of those processes the mask its
// process had before.
//
// Not thread-safe; one thread owns the object.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <map>
#include <vector>

namespace tessera::bench {

class OneCpu {
 public:
  // Pins to the last CPU this process may run on. A thread that cannot be
  // moved (it has just ended) is passed over.
  explicit OneCpu(std::vector<pid_t> processes);
  ~OneCpu();
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

  int cpu() const { return cpu_; }

 private:
  std::vector<pid_t> processes_;
  std::map<pid_t, cpu_set_t> before_;  // by process
  int cpu_ = -1;
};

}  // namespace tessera::bench
