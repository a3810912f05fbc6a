/*
 * Swaps in a file's new text by rename, so whoever opens the path finds either the old contents or
 * the new, and opens files for direct writing only after checking what was opened. Both functions
 * fall back on the parent folder's mode and report failure through errno.
 */
#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/machine.h"

namespace tessera::platform {

int OpenOwnFile(const std::filesystem::path& path, int flags) {
  const mode_t want = static_cast<mode_t>(FileModeIn(path.parent_path()));
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, want);
  if (fd < 0) return -1;
  struct stat st {};
  // Tested on the open descriptor, so the file checked is the one returned even if the path
  // changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // The creation mask may have narrowed it, or an older version made it.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != want) ::fchmod(fd, want);
  return fd;
}

bool ReplaceFileContents(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  const mode_t want = static_cast<mode_t>(mode != 0 ? mode : FileModeIn(path.parent_path()));
  const std::string temporary =
      path.string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
  ::unlink(temporary.c_str());  // a killed writer's, or a planted link (only the link goes)
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        want);
  if (fd < 0) return false;
  ::fchmod(fd, want);
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A short write only advances done; a return of 0 ends the loop as a failure.
    ok = put > 0;
    if (ok) done += static_cast<std::size_t>(put);
  }
  // Saved here because the close and unlink below can overwrite errno.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = err;
  }
  return ok;
}

}  // namespace tessera::platform
