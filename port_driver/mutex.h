// A mutex that the thread-safety analysis understands, and its scoped lock.
// Condition variables wait on it as std::condition_variable_any.
#pragma once

#include <mutex>

#include "platform/cpu_relax.h"
#include "platform/thread_annotations.h"

namespace tessera::vhbadrv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The driver's lock is held for a few hundred nanoseconds at a time:
  // a thread that finds it taken tries again kSpinRounds times (a few
  // microseconds at most) before it sleeps, since a sleep and its wake-up
  // cost tens of microseconds on a virtual machine.
  void lock() ACQUIRE() {
    for (int round = 0; round < kSpinRounds; ++round) {
      if (mu_.try_lock()) return;
      platform::CpuRelax();
    }
    mu_.lock();
  }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  static constexpr int kSpinRounds = 100;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace tessera::vhbadrv
