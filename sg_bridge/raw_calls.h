// The few file calls the bridge itself makes, as system calls: the bridge
// interposes the C library's names for them, so calling those from inside
// would come back to the bridge.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessera::sg_bridge {

inline int RawFstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return static_cast<int>(::syscall(SYS_newfstatat, dirfd, path, st, flags));
}
inline int RawFstat(int fd, struct stat* st) { return RawFstatat(fd, "", st, AT_EMPTY_PATH); }
inline int RawOpenat(int dirfd, const char* path, int flags, mode_t mode = 0) {
  return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
}
inline ssize_t RawRead(int fd, void* buffer, size_t size) {
  return ::syscall(SYS_read, fd, buffer, size);
}
inline int RawClose(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

}  // namespace tessera::sg_bridge
