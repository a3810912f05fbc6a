// A disk that is full for some files, for tests: loaded with LD_PRELOAD into
// a program, it fails every write that would add to a file whose path
// contains one of the texts in TESSERA_NO_SPACE_FOR (separated by ':') with
// ENOSPC, as a full filesystem does. Everything else passes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Asks /proc for the path behind the descriptor, so no open call has to be tracked. A descriptor
// without a readable link, such as a closed one, counts as not full and goes on to the real call.
bool Full(int fd) {
  const char* texts = std::getenv("TESSERA_NO_SPACE_FOR");
  if (texts == nullptr || *texts == '\0') return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  // readlink adds no terminating NUL, so the view below takes its length from n.
  const ssize_t n = ::readlink(link, path, sizeof path);
  if (n <= 0) return false;
  const std::string_view file(path, static_cast<std::size_t>(n));
  for (std::string_view rest(texts); !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string_view text = rest.substr(0, colon);
    // An empty text, as in "a::b", would be found in any path, so it is skipped.
    if (!text.empty() && file.find(text) != std::string_view::npos) return true;
    // The last text has no colon: npos + 1 would wrap to 0, give the same rest again and never end
    // the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// RTLD_NEXT looks for the name after this library in the search order; a plain call by name would
// come back to the wrapper itself.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t n) {
  // A write of no bytes adds nothing, so it passes even for a full file. The comma sets errno
  // first and then yields the -1 to return.
  if (n != 0 && Full(fd)) return errno = ENOSPC, -1;
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return next(fd, data, n);
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* data, size_t n,
                                                      off_t at) {
  if (n != 0 && Full(fd)) return errno = ENOSPC, -1;
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return next(fd, data, n, at);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* data, size_t n,
                                                        off64_t at) {
  if (n != 0 && Full(fd)) return errno = ENOSPC, -1;
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return next(fd, data, n, at);
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const iovec* v, int count) {
  if (count > 0 && Full(fd)) return errno = ENOSPC, -1;
  static auto next = Next<ssize_t (*)(int, const iovec*, int)>("writev");
  return next(fd, v, count);
}

__attribute__((visibility("default"))) int fallocate(int fd, int mode, off_t at, off_t n) {
  if (Full(fd)) return errno = ENOSPC, -1;
  static auto next = Next<int (*)(int, int, off_t, off_t)>("fallocate");
  return next(fd, mode, at, n);
}

__attribute__((visibility("default"))) int posix_fallocate(int fd, off_t at, off_t n) {
  // Unlike fallocate, posix_fallocate returns the error number itself and does not report through
  // errno.
  if (Full(fd)) return ENOSPC;
  static auto next = Next<int (*)(int, off_t, off_t)>("posix_fallocate");
  return next(fd, at, n);
}

}  // extern "C"
