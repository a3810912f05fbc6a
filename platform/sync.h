// Synchronisation objects with Win32 semantics.
//
// CriticalSection: a recursive mutex (EnterCriticalSection may be re-entered
// by its owner). Semaphore and Event: process-local, with timed waits that
// answer WAIT_OBJECT_0 or WAIT_TIMEOUT. NamedMutex: shared by every process
// of the machine (see below). Every timeout is in specified milliseconds and
// goes through the platform clock, so TESSERA_TIME_SCALE shortens it; INFINITE
// waits for ever.
//
// All objects are thread-safe, neither copyable nor movable; whoever makes
// one owns it, and destroying one that a thread waits on is the caller's bug.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread_annotations.h"
#include "platform/win32_types.h"

namespace tessera::platform {

class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  // With a spin, as a critical section given a spin count: a thread that
  // finds it held tries again for up to `spin` before it sleeps. For a lock
  // held briefly and wanted by several threads at once, where waking a
  // sleeper when it comes free takes about as long as a hold and leaves
  // the lock idle meanwhile. No spin where the process has one CPU, as
  // there the holder cannot run while another thread spins.
  explicit CriticalSection(std::chrono::microseconds spin);
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() ACQUIRE() {
    if (spin_.count() > 0) {
      SpinOrLock();
    } else {
      mu_.lock();
    }
  }
  void Leave() RELEASE() { mu_.unlock(); }

 private:
  void SpinOrLock();

  std::recursive_mutex mu_;
  std::chrono::microseconds spin_{0};
};

class SCOPED_CAPABILITY CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& cs) ACQUIRE(cs) : cs_(cs) { cs_.Enter(); }
  ~CriticalSectionLock() RELEASE() { cs_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& cs_;
};

class Semaphore {
 public:
  // A maximum below 1 is taken as 1; `initial` is clamped into [0, maximum].
  Semaphore(LONG initial, LONG maximum);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // WAIT_OBJECT_0 when a unit was taken, WAIT_TIMEOUT otherwise.
  DWORD Wait(DWORD timeout_ms);
  // The same, waiting at most until the real moment `until` (not scaled).
  DWORD WaitUntil(std::chrono::steady_clock::time_point until);
  // ReleaseSemaphore: false (count unchanged, last error
  // ERROR_TOO_MANY_POSTS) when count + n would exceed the maximum, and
  // (ERROR_INVALID_PARAMETER) when n < 1; *previous, when given, receives the
  // count before the release and is left alone on failure.
  bool Release(LONG n = 1, LONG* previous = nullptr);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  LONG count_ GUARDED_BY(mu_);
  const LONG max_;
};

class Event {
 public:
  Event(bool manual_reset, bool initially_set);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // WAIT_OBJECT_0 when the event is (or becomes) set; an auto-reset event is
  // reset by the wait that sees it. WAIT_TIMEOUT otherwise.
  DWORD Wait(DWORD timeout_ms);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ GUARDED_BY(mu_);
  const bool manual_;
};

// A mutex named machine-wide, as CreateMutex with a name gives on Windows.
//
// Each name is one lock file under run/mutex/, its file name an encoding of
// the whole name (letters, digits, '-' and '_' kept, every other byte as
// %XX), so no name reaches outside that folder. Each NamedMutex is its own
// open file description locked with flock, so two objects of one name
// exclude each other also within one process. Ownership is recursive for the
// owning thread, as a Windows mutex is. A holder that dies releases the lock
// with its descriptor; the next Wait then answers WAIT_ABANDONED (and owns the
// mutex), as Windows reports an abandoned mutex. The file records the
// holder's pid while the mutex is held, which is how the next owner knows.
// Destroying an object that holds the mutex also abandons it. A thread that
// ends while holding it is not noticed within its process: other threads of
// the same object wait until the object is destroyed.
//
// Names longer than about 200 encoded bytes keep their head and end in a
// hash of the whole name, so every name fits a file name.
class NamedMutex {
 public:
  // Opens (or creates) the named mutex. ok() tells whether it opened;
  // error() then holds the Win32 error (ERROR_INVALID_PARAMETER for an empty
  // name).
  explicit NamedMutex(std::string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool ok() const { return fd_ >= 0; }
  DWORD error() const { return error_; }
  const std::string& name() const { return name_; }

  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (last error
  // set). Both WAIT_OBJECT_0 and WAIT_ABANDONED mean the caller owns it.
  DWORD Wait(DWORD timeout_ms);
  // ReleaseMutex: false (last error ERROR_NOT_OWNER) when the calling thread
  // does not own it. Each successful Wait needs one Release.
  bool Release();

  // The file name under run/mutex/ that a name maps to (for tests).
  static std::string EncodeName(std::string_view name);

 private:
  std::string name_;
  int fd_ = -1;
  // Recorded in the lock file while held. The descriptor and its lock are
  // shared with a forked child, so the object serves one process only.
  std::int32_t pid_ = 0;
  // The record in the lock file, mapped; null where it could not be.
  std::int32_t* record_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_ GUARDED_BY(mu_);
  int depth_ GUARDED_BY(mu_) = 0;
};

}  // namespace tessera::platform
