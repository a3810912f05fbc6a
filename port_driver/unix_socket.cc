#include "port_driver/unix_socket.h"

#include "platform/machine.h"
#include "platform/machine_check.h"
#include "platform/process_start_time.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tessera::vhbadrv {

namespace fs = std::filesystem;

namespace {

// rw for the owner, the file's group and `also`, nothing for others: the
// file system's access check, the hosts' access() included, then admits
// both groups.
void AlsoAdmitGroup(const fs::path& path, gid_t also) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;  // POSIX_ACL_XATTR_VERSION
    Entry entries[5];
  } acl;
  static_assert(sizeof(Entry) == 8 && sizeof(acl) == 44);
  const std::uint32_t none = static_cast<std::uint32_t>(-1);
  acl.entries[0] = {0x01, 6, none};                          // the owner
  acl.entries[1] = {0x04, 6, none};                          // the file's group
  acl.entries[2] = {0x08, 6, static_cast<std::uint32_t>(also)};  // the other group
  acl.entries[3] = {0x10, 6, none};                          // the mask
  acl.entries[4] = {0x20, 0, none};                          // everyone else
  ::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0);
}

}  // namespace

int ListenUnix(const fs::path& path, const SocketAccess& access) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string target = path.string();
  int dir_fd = -1;
  if (target.size() >= sizeof(addr.sun_path)) {
    dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    target = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
  }
  if (target.size() >= sizeof(addr.sun_path)) {
    if (dir_fd >= 0) ::close(dir_fd);
    ::close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  ::unlink(path.c_str());
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (rc == 0 && access.host_group) rc = ::chown(path.c_str(), static_cast<uid_t>(-1), *access.host_group);
  if (rc == 0) {
    rc = ::chmod(path.c_str(), access.folder_group || access.host_group ? 0660 : 0600);
  }
  if (rc == 0 && access.host_group && access.folder_group) {
    struct stat folder {};
    if (::stat(path.parent_path().c_str(), &folder) == 0 && folder.st_gid != *access.host_group) {
      AlsoAdmitGroup(path, folder.st_gid);
    }
  }
  if (rc == 0) rc = ::listen(fd, 64);
  int err = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  if (rc != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void MakePrivateDir(const fs::path& dir, bool hosts_pass) {
  // Also one an older daemon made: it gets the modes of this one.
  if (!platform::MakeMachineFolder(dir, hosts_pass)) {
    ::chmod(dir.c_str(), platform::FolderModeIn(dir.parent_path(), hosts_pass));
  }
}

std::optional<gid_t> HostGroup() {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r("tape", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (::geteuid() == 0 || platform::InGroup(found->gr_gid)) return found->gr_gid;
  return std::nullopt;
}

bool Peer::InGroup(gid_t gid) const {
  for (gid_t g : groups) {
    if (g == gid) return true;
  }
  return false;
}

bool ProcessIdentity::Alive() const {
  std::optional<std::uint64_t> now = platform::ProcessStartTime(pid);
  return now && *now == start;
}

bool GetPeer(int fd, Peer* peer) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
  peer->uid = cred.uid;
  peer->groups.assign(1, cred.gid);
  // The supplementary groups too: a host reaches its changers through one.
  std::vector<gid_t> more(64);
  socklen_t size = static_cast<socklen_t>(more.size() * sizeof(gid_t));
  int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, more.data(), &size);
  if (rc != 0 && errno == ERANGE) {
    more.resize(size / sizeof(gid_t) + 1);
    size = static_cast<socklen_t>(more.size() * sizeof(gid_t));
    rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, more.data(), &size);
  }
  more.resize(rc == 0 ? size / sizeof(gid_t) : 0);
  peer->groups.insert(peer->groups.end(), more.begin(), more.end());
  peer->process.pid = cred.pid;
  peer->process.start = platform::ProcessStartTime(cred.pid).value_or(0);
  return true;
}

bool PeerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int rc = ::poll(&p, 1, 0);
  return rc < 0 ? errno != EINTR
                : (rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the read report the error
  }
}

}  // namespace tessera::vhbadrv
