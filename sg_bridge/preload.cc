// libtessera-sg.so: the C library calls a program makes on a SCSI generic
// device, answered for the virtual changers' nodes (see node_lookup.h) and
// passed on unchanged for everything else. Loaded with LD_PRELOAD.
//
// Interposed: the open family (open, open64, openat, openat64 and their
// fortified __open_2 forms), ioctl, the stat family (stat, lstat, fstat,
// fstatat and their 64-bit and versioned __xstat forms, statx), read,
// write, close, and dup2 and dup3 (which close the descriptor they replace).
// dup, fcntl and fork need nothing: see bridge_descriptor.h. No exception
// leaves any of these functions.
//
// Signal handlers: read, write and close of pipes, sockets, devices and
// files with data never take the bridge's lock, so they stay safe in a
// handler; only an empty regular file, in a process that has had a bridge
// descriptor, is looked up under it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sg_bridge/bridge_descriptor.h"
#include "sg_bridge/node_lookup.h"
#include "sg_bridge/raw_calls.h"
#include "sg_bridge/sg_ioctl.h"

#define TESSERA_EXPORT extern "C" __attribute__((visibility("default")))

namespace tessera::sg_bridge {
namespace {

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenatFn = int (*)(int, const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using Dup3Fn = int (*)(int, int, int);

int RealOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  static const OpenatFn real = Next<OpenatFn>("openat64");
  if (real == nullptr) return RawOpenat(dirfd, path, flags, mode);
  return real(dirfd, path, flags, mode);
}

// A new bridge descriptor for a found node, with the caller's open flags.
int OpenBridge(const FoundNode& found, int flags) {
  if ((flags & O_DIRECTORY) != 0) {
    errno = ENOTDIR;
    return -1;
  }
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    errno = EEXIST;
    return -1;
  }
  // Who may not use the host side may not open its device either.
  const std::string socket = HostSocketPath(found.device);
  if (::access(socket.c_str(), R_OK | W_OK) != 0 && errno == EACCES) return -1;
  const unsigned memfd_flags = (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0;
  std::optional<std::string> name = MemfdName(found.device);
  const int fd = ::memfd_create(name ? name->c_str() : "tessera-sg", memfd_flags);
  if (fd < 0) return -1;
  if ((flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  auto description = std::make_shared<BridgeDescription>();
  description->device = found.device;
  RememberDescriptor(fd, std::move(description));
  return fd;
}

int OpenCommon(int dirfd, const char* path, int flags, mode_t mode) {
  try {
    if ((flags & O_PATH) == 0) {
      if (std::optional<FoundNode> found = FindNode(dirfd, path, (flags & O_NOFOLLOW) == 0)) {
        return OpenBridge(*found, flags);
      }
    }
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  return RealOpenat(dirfd, path, flags, mode);
}

// The mode argument is there only with O_CREAT or O_TMPFILE (which
// includes the bits of O_DIRECTORY, so it is tested whole).
mode_t ModeArgument(int flags, va_list ap) {
  const bool needs_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return needs_mode ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// Whether a call names the descriptor itself ("" with AT_EMPTY_PATH).
bool NamesDescriptor(const char* path, int flags) {
  return (flags & AT_EMPTY_PATH) != 0 && path != nullptr && *path == '\0';
}

// stat of a path, as a character device for a node.
int StatPath(int dirfd, const char* path, struct stat* buf, int flags) {
  try {
    if (NamesDescriptor(path, flags)) {
      if (auto description = FindDescriptor(dirfd, buf)) {
        AsCharacterDevice(description->device, buf);
        return 0;
      }
    } else if (auto found = FindNode(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0)) {
      if (buf == nullptr) {
        errno = EFAULT;
        return -1;
      }
      *buf = found->st;
      AsCharacterDevice(found->device, buf);
      return 0;
    }
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  return RawFstatat(dirfd, path, buf, flags);
}

int StatFd(int fd, struct stat* buf) {
  struct stat st {};
  try {
    if (auto description = FindDescriptor(fd, &st)) {
      if (buf == nullptr) {
        errno = EFAULT;
        return -1;
      }
      *buf = st;
      AsCharacterDevice(description->device, buf);
      return 0;
    }
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  return RawFstat(fd, buf);
}

// Whether `fd` is a bridge descriptor; its inode in *st then.
bool BridgeInode(int fd, struct stat* st) {
  if (!AnyBridgeDescriptor()) return false;
  try {
    return FindDescriptor(fd, st) != nullptr;
  } catch (...) {
    return false;
  }
}

// After a bridge descriptor with the inode `st` went (closed, or replaced).
void Gone(const struct stat& st) {
  const int saved = errno;
  try {
    ForgetIfUnused(st.st_dev, st.st_ino);
  } catch (...) {
  }
  errno = saved;
}

// dup2 and dup3: `newfd` is closed first when open, as close would close it.
int Replace(int oldfd, int newfd, int flags, bool dup3) {
  static const Dup3Fn real = Next<Dup3Fn>("dup3");
  struct stat st {};
  const bool bridge = oldfd != newfd && BridgeInode(newfd, &st);
  int rc;
  if (dup3 || oldfd != newfd) {
    rc = real != nullptr ? real(oldfd, newfd, flags)
                         : static_cast<int>(::syscall(SYS_dup3, oldfd, newfd, flags));
  } else {
    // dup2 of a descriptor onto itself checks it and changes nothing.
    rc = ::fcntl(oldfd, F_GETFD) < 0 ? -1 : newfd;
  }
  if (bridge && rc >= 0) Gone(st);
  return rc;
}

bool IsBridge(int fd) {
  if (!AnyBridgeDescriptor()) return false;
  try {
    return FindDescriptor(fd) != nullptr;
  } catch (...) {
    return false;
  }
}

}  // namespace
}  // namespace tessera::sg_bridge

using namespace tessera::sg_bridge;

// The open family.
TESSERA_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenCommon(AT_FDCWD, path, flags, mode);
}
TESSERA_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenCommon(AT_FDCWD, path, flags, mode);
}
TESSERA_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenCommon(dirfd, path, flags, mode);
}
TESSERA_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenCommon(dirfd, path, flags, mode);
}
// The fortified forms take no mode: they are called only without O_CREAT.
TESSERA_EXPORT int __open_2(const char* path, int flags) {
  return OpenCommon(AT_FDCWD, path, flags, 0);
}
TESSERA_EXPORT int __open64_2(const char* path, int flags) {
  return OpenCommon(AT_FDCWD, path, flags, 0);
}
TESSERA_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return OpenCommon(dirfd, path, flags, 0);
}
TESSERA_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return OpenCommon(dirfd, path, flags, 0);
}

TESSERA_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* argument = va_arg(ap, void*);
  va_end(ap);
  try {
    if (auto description = FindDescriptor(fd)) return BridgeIoctl(*description, request, argument);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  static const IoctlFn real = Next<IoctlFn>("ioctl");
  if (real == nullptr) return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
  return real(fd, request, argument);
}

// The stat family; struct stat64 has the layout of struct stat here.
static_assert(sizeof(struct stat) == sizeof(struct stat64));
TESSERA_EXPORT int stat(const char* path, struct stat* buf) noexcept {
  return StatPath(AT_FDCWD, path, buf, 0);
}
TESSERA_EXPORT int stat64(const char* path, struct stat64* buf) noexcept {
  return StatPath(AT_FDCWD, path, reinterpret_cast<struct stat*>(buf), 0);
}
TESSERA_EXPORT int lstat(const char* path, struct stat* buf) noexcept {
  return StatPath(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
TESSERA_EXPORT int lstat64(const char* path, struct stat64* buf) noexcept {
  return StatPath(AT_FDCWD, path, reinterpret_cast<struct stat*>(buf), AT_SYMLINK_NOFOLLOW);
}
TESSERA_EXPORT int fstat(int fd, struct stat* buf) noexcept { return StatFd(fd, buf); }
TESSERA_EXPORT int fstat64(int fd, struct stat64* buf) noexcept {
  return StatFd(fd, reinterpret_cast<struct stat*>(buf));
}
TESSERA_EXPORT int fstatat(int dirfd, const char* path, struct stat* buf, int flags) noexcept {
  return StatPath(dirfd, path, buf, flags);
}
TESSERA_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) noexcept {
  return StatPath(dirfd, path, reinterpret_cast<struct stat*>(buf), flags);
}
// What programs built against older C libraries call.
TESSERA_EXPORT int __xstat(int, const char* path, struct stat* buf) noexcept {
  return StatPath(AT_FDCWD, path, buf, 0);
}
TESSERA_EXPORT int __xstat64(int, const char* path, struct stat64* buf) noexcept {
  return StatPath(AT_FDCWD, path, reinterpret_cast<struct stat*>(buf), 0);
}
TESSERA_EXPORT int __lxstat(int, const char* path, struct stat* buf) noexcept {
  return StatPath(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
TESSERA_EXPORT int __lxstat64(int, const char* path, struct stat64* buf) noexcept {
  return StatPath(AT_FDCWD, path, reinterpret_cast<struct stat*>(buf), AT_SYMLINK_NOFOLLOW);
}
TESSERA_EXPORT int __fxstat(int, int fd, struct stat* buf) noexcept { return StatFd(fd, buf); }
TESSERA_EXPORT int __fxstat64(int, int fd, struct stat64* buf) noexcept {
  return StatFd(fd, reinterpret_cast<struct stat*>(buf));
}
TESSERA_EXPORT int __fxstatat(int, int dirfd, const char* path, struct stat* buf,
                              int flags) noexcept {
  return StatPath(dirfd, path, buf, flags);
}
TESSERA_EXPORT int __fxstatat64(int, int dirfd, const char* path, struct stat64* buf,
                                int flags) noexcept {
  return StatPath(dirfd, path, reinterpret_cast<struct stat*>(buf), flags);
}

TESSERA_EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask,
                         struct statx* buf) noexcept {
  const int rc = static_cast<int>(::syscall(SYS_statx, dirfd, path, flags, mask, buf));
  if (rc != 0) return rc;
  try {
    std::optional<BridgeDevice> device;
    struct stat st {};
    if (NamesDescriptor(path, flags)) {
      if (auto description = FindDescriptor(dirfd, &st)) device = description->device;
    } else if (auto found = FindNode(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0)) {
      device = found->device;
    }
    if (device) {
      const dev_t number = BridgeDeviceNumber(*device);
      buf->stx_mode = S_IFCHR | 0660;
      buf->stx_rdev_major = major(number);
      buf->stx_rdev_minor = minor(number);
      buf->stx_size = 0;
      buf->stx_blocks = 0;
      buf->stx_nlink = 1;
      buf->stx_blksize = 4096;
      if (device->node_ino != 0) {
        buf->stx_ino = device->node_ino;
        buf->stx_dev_major = major(device->node_dev);
        buf->stx_dev_minor = minor(device->node_dev);
      }
    }
  } catch (...) {
  }
  return 0;
}

// The write/read interface of sg is not offered: a request must come by
// SG_IO.
TESSERA_EXPORT ssize_t read(int fd, void* buffer, size_t size) {
  if (IsBridge(fd)) {
    errno = EINVAL;
    return -1;
  }
  static const ReadFn real = Next<ReadFn>("read");
  return real(fd, buffer, size);
}
TESSERA_EXPORT ssize_t write(int fd, const void* buffer, size_t size) {
  if (IsBridge(fd)) {
    errno = EINVAL;
    return -1;
  }
  static const WriteFn real = Next<WriteFn>("write");
  return real(fd, buffer, size);
}

TESSERA_EXPORT int close(int fd) {
  static const CloseFn real = Next<CloseFn>("close");
  struct stat st {};
  const bool bridge = BridgeInode(fd, &st);
  const int rc = real(fd);
  if (bridge && rc == 0) Gone(st);
  return rc;
}

TESSERA_EXPORT int dup2(int oldfd, int newfd) { return Replace(oldfd, newfd, 0, false); }
TESSERA_EXPORT int dup3(int oldfd, int newfd, int flags) {
  return Replace(oldfd, newfd, flags, true);
}
