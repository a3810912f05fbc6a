/*
 * Turns bytes written to a FIFO into SIGHUPs the process sends itself. Start hands the FIFO and an
 * eventfd to a thread that blocks in poll on both; Stop writes to the eventfd to end that thread.
 * SendReloadRequest is the writing end and meets the reader only through the common path.
 */
#include "hosts/tapeengine/reload_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/machine.h"

namespace tapeengine {

std::filesystem::path ReloadRequestPath() {
  return tessera::platform::RunDir() / "tapeengine.request";
}

bool ReloadRequests::Start() {
  const std::filesystem::path path = ReloadRequestPath();
  ::unlink(path.c_str());  // a FIFO of an engine that was killed, or anything planted
  const mode_t mode = static_cast<mode_t>(tessera::platform::FileModeIn(path.parent_path()));
  // The umask cuts mkfifo's mode (0660 under 022 gives 0640), so chmod sets it again.
  if (::mkfifo(path.c_str(), mode) != 0) return false;
  ::chmod(path.c_str(), mode);
  // Read and write: the FIFO never reports the end when a requester closes.
  fifo_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  struct stat st {};
  if (fifo_ < 0 || wake_ < 0 || ::fstat(fifo_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    Stop();
    return false;
  }
  reader_ = std::thread([fifo = fifo_, wake = wake_] {
    for (;;) {
      pollfd fds[2] = {{fifo, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the FIFO, so a stop wins over requests still unread.
      if (fds[1].revents != 0) return;
      char bytes[64];
      const ssize_t got = ::read(fifo, bytes, sizeof bytes);
      // Requests that come together are one reload, as signals are.
      if (got > 0) ::kill(::getpid(), SIGHUP);
    }
  });
  return true;
}

void ReloadRequests::Stop() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    // Joined before the descriptors close: the thread polls its own copies of their numbers.
    reader_.join();
  }
  if (fifo_ >= 0) {
    ::close(fifo_);
    ::unlink(ReloadRequestPath().c_str());
  }
  if (wake_ >= 0) ::close(wake_);
  fifo_ = wake_ = -1;
}

bool SendReloadRequest() {
  // With O_NONBLOCK, a FIFO nobody reads fails at once with ENXIO instead of blocking.
  const int fd = ::open(ReloadRequestPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  if (!ok) errno = ENXIO;
  const char byte = 'r';
  ok = ok && ::write(fd, &byte, 1) == 1;
  // Saved because close may overwrite the errno the caller reads.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace tapeengine
