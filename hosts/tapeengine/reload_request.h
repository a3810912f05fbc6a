// Reload requests from those who may not signal the tape engine: in a shared
// machine the engine runs as the service's user, and an administrator (a
// member of the machine's group) may not send it SIGHUP. The engine keeps a
// FIFO, run/tapeengine.request, open to the machine's group as run/ is
// (0660 in a shared machine, 0600 otherwise); each byte written to it is a
// SIGHUP the engine sends itself, so a request is handled exactly as the
// signal is.
//
// Thread safety: Start and Stop from one thread; the FIFO is read on a
// thread of its own.
#pragma once

#include <filesystem>
#include <thread>

namespace tapeengine {

std::filesystem::path ReloadRequestPath();

class ReloadRequests {
 public:
  ReloadRequests() = default;
  ~ReloadRequests() { Stop(); }
  ReloadRequests(const ReloadRequests&) = delete;
  ReloadRequests& operator=(const ReloadRequests&) = delete;

  // Makes the FIFO (replacing whatever else has its name) and starts
  // reading it; false when it cannot be made (requests then need SIGHUP).
  bool Start();
  // Stops reading and removes the FIFO.
  void Stop();

 private:
  int fifo_ = -1;
  int wake_ = -1;
  std::thread reader_;
};

// The requester's side: one request byte, never through a link. False with
// errno set (EACCES: not a member of the machine's group; ENXIO or ENOENT:
// no engine reads requests).
bool SendReloadRequest();

}  // namespace tapeengine
