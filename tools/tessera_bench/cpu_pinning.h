// Every thread of a set of processes on a few CPUs for the life of the
// object, for figures taken when the host, the driver daemon, the tape
// engine and the library share fewer processors than the machine has.
// Threads they start meanwhile inherit the mask. Destruction gives every
// thread of those processes the mask its process had before.
//
// Not thread-safe; one thread owns the object.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <map>
#include <vector>

namespace tessera::bench {

class PinnedCpus {
 public:
  // Pins to the last `count` CPUs this process may run on (all of them when
  // it may run on fewer). A thread that cannot be moved (it has just ended)
  // is passed over.
  PinnedCpus(std::vector<pid_t> processes, int count);
  ~PinnedCpus();
  PinnedCpus(const PinnedCpus&) = delete;
  PinnedCpus& operator=(const PinnedCpus&) = delete;

  // How many CPUs the processes share; 0 when nothing was pinned.
  int count() const { return count_; }

 private:
  std::vector<pid_t> processes_;
  std::map<pid_t, cpu_set_t> before_;  // by process
  int count_ = 0;
};

}  // namespace tessera::bench
