/*
 * Decides whether a path leads to a virtual changer's node and, if so, builds the device from the
 * node's text and its location. Find goes from stat to the resolved path to the file's content,
 * and gives up at the first step that does not fit. FindNode wraps it to preserve errno;
 * HostSocketPath then turns the device into its socket's path.
 */
#include "sg_bridge/node_lookup.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sg_bridge/device_node.h"
#include "sg_bridge/raw_calls.h"

namespace tessera::sg_bridge {
namespace {

std::optional<FoundNode> Find(int dirfd, const char* path, bool follow) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  FoundNode found;
  if (RawFstatat(dirfd, path, &found.st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(found.st.st_mode) || found.st.st_size <= 0 ||
      static_cast<std::size_t>(found.st.st_size) > kMaxNodeBytes) {
    return std::nullopt;
  }
  // realpath resolves relative paths against the working directory, so a path relative to another
  // folder goes through that folder's /proc link: descriptor 5 and "x" give "/proc/self/fd/5/x".
  std::string full = path;
  if (path[0] != '/' && dirfd != AT_FDCWD)
    full = "/proc/self/fd/" + std::to_string(dirfd) + "/" + full;
  char resolved[PATH_MAX];
  if (::realpath(full.c_str(), resolved) == nullptr) return std::nullopt;
  // <root>/dev/.nodes/<name>
  std::string_view where = resolved;
  const std::string folder = std::string("/") + kDevFolder + "/" + kNodesFolder + "/";
  // The last match counts, and exactly one non-empty name must follow it; files in deeper folders
  // are refused.
  const std::size_t at = where.rfind(folder);
  if (at == std::string_view::npos ||
      where.find('/', at + folder.size()) != std::string_view::npos ||
      at + folder.size() == where.size()) {
    return std::nullopt;
  }
  // The resolved path has no symlinks left, so O_NOFOLLOW refuses a link put in the file's place
  // since then.
  const int fd = RawOpenat(AT_FDCWD, resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char text[kMaxNodeBytes];
  const ssize_t n = RawRead(fd, text, sizeof text);
  RawClose(fd);
  if (n <= 0) return std::nullopt;
  std::optional<DeviceNode> node =
      ParseDeviceNode(std::string_view(text, static_cast<std::size_t>(n)));
  if (!node) return std::nullopt;
  // "/srv/t/dev/.nodes/scsi2-0-1-0" gives root "/srv/t". A match at position 0 means the root is
  // "/" itself, where the substring would be empty.
  found.device.machine_root = at == 0 ? "/" : std::string(where.substr(0, at));
  found.device.port = node->port;
  found.device.bus = node->bus;
  found.device.target = node->target;
  found.device.lun = node->lun;
  found.device.node_dev = found.st.st_dev;
  found.device.node_ino = found.st.st_ino;
  return found;
}

}  // namespace

std::optional<FoundNode> FindNode(int dirfd, const char* path, bool follow) {
  const int saved = errno;
  std::optional<FoundNode> found = Find(dirfd, path, follow);
  errno = saved;
  return found;
}

std::string HostSocketPath(const BridgeDevice& device) {
  std::string root = device.machine_root;
  // Avoids doubled slashes: "/srv/t/" with port 2 gives "/srv/t/run/scsi/Scsi2", and "/" gives
  // "/run/scsi/Scsi2".
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  return (root == "/" ? "" : root) + "/run/scsi/Scsi" + std::to_string(device.port);
}

}  // namespace tessera::sg_bridge
