#include "port_client/driver_supervisor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "config_store/trace_log.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/thread_annotations.h"
#include "platform/win32_error.h"
#include "port_client/portlink.h"

namespace tessera::portlink {
namespace {

// The supervision of this process's port (one per process, as the connect).
struct Supervision {
  std::mutex mu;
  std::condition_variable cv;
  // Changes with every connect from outside and every disconnect: a
  // supervisor of an earlier one stops.
  std::uint64_t session GUARDED_BY(mu) = 0;
  // The connection whose workers run now (changes on each reconnect).
  std::uint64_t connection GUARDED_BY(mu) = 0;
  bool lost GUARDED_BY(mu) = false;
  DWORD lost_error GUARDED_BY(mu) = ERROR_SUCCESS;
  bool reconnecting GUARDED_BY(mu) = false;
};

Supervision& State() {
  static Supervision* state = new Supervision;  // never destroyed: detached threads use it
  return *state;
}

void Say(const char* text, const char* uid, DWORD error) {
  std::fprintf(stderr, "PORTLINK: %s (port %.32s): %s\n", text, uid,
               platform::DescribeWin32Error(error).c_str());
  TraceLog("Supervision: %s %.32s %d\n", text, uid, static_cast<int>(error));
}

}  // namespace

std::uint64_t BeginConnection() {
  Supervision& s = State();
  std::lock_guard lock(s.mu);
  ++s.session;
  s.lost = false;
  s.cv.notify_all();
  return ++s.connection;
}

void WorkerEnded(std::uint64_t connection, DWORD error) {
  // A disconnect ends the workers on purpose; anything else that breaks
  // the driver's connection means the daemon went away.
  if (error != ERROR_BROKEN_PIPE && error != ERROR_FILE_NOT_FOUND) return;
  Supervision& s = State();
  std::lock_guard lock(s.mu);
  if (connection != s.connection || s.lost) return;
  s.lost = true;
  s.lost_error = error;
  s.cv.notify_all();
}

std::uint64_t CurrentConnection() {
  Supervision& s = State();
  std::lock_guard lock(s.mu);
  return s.connection;
}

std::mutex& ConnectionLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: detached threads use it
  return *lock;
}

void Supervise(RemoteDevicePortConfig* config,
               const std::function<DWORD(RemoteDevicePortConfig*, std::uint64_t)>& reconnect) {
  Supervision& s = State();
  std::unique_lock lock(s.mu);
  const std::uint64_t session = s.session;
  for (;;) {
    s.cv.wait(lock, [&] { return s.session != session || s.lost; });
    if (s.session != session) return;
    Say("the driver daemon has gone; starting the driver service again", config->Uid, s.lost_error);
    DWORD pause = kFirstRetryMs;
    for (int attempt = 1;; ++attempt) {
      // Reports of the workers that just ended no longer count.
      const std::uint64_t connection = ++s.connection;
      s.lost = false;
      s.reconnecting = true;
      lock.unlock();
      // Already running (started by someone else) is as good.
      if (!RDCLoadRemoteDevicePort() && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        TraceLog("Supervision: driver service start failed %d\n", static_cast<int>(GetLastError()));
      }
      RDCRegisterProcessWithDriver();
      const DWORD error = reconnect(config, connection);
      lock.lock();
      s.reconnecting = false;
      s.cv.notify_all();
      if (s.session != session) return;
      if (error == ERROR_SUCCESS) {
        // Should the new connection's workers have failed already, the
        // outer wait sees it at once.
        Say("connected again; the virtual changers are back", config->Uid, ERROR_SUCCESS);
        break;
      }
      Say(attempt == 1 ? "reconnect failed; retrying" : "reconnect failed again; retrying",
          config->Uid, error);
      s.cv.wait_for(lock, platform::ScaledWait(pause), [&] { return s.session != session; });
      if (s.session != session) return;
      pause = std::min(pause * 2, kLastRetryMs);
    }
  }
}

void EndSupervision() {
  Supervision& s = State();
  std::unique_lock lock(s.mu);
  ++s.session;
  ++s.connection;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return !s.reconnecting; });
}

}  // namespace tessera::portlink
