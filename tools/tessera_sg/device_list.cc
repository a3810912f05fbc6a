/*
 * Walks the dev/ folder of a machine root in name order, reads each entry as a device node and
 * prints two lines for every one that parses. Entries that cannot be opened or parsed are skipped
 * without a message, so the returned count covers just what was printed. For each node it also
 * tries to connect to the host side's socket under run/scsi, named after the node's port, and
 * notes when nothing answers.
 */
#include "tools/tessera_sg/device_list.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "sg_bridge/device_node.h"

namespace tessera::sg_tool {
namespace {

namespace fs = std::filesystem;

// Whether something accepts connections on the host side's socket.
bool HostSideAnswers(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // An equal length is refused too, because the terminating NUL must also fit in sun_path.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int ListDevices(const fs::path& root, std::ostream& out) {
  const fs::path dev = root / sg_bridge::kDevFolder;
  std::error_code ec;
  std::vector<fs::path> names;
  // With the error code, a missing folder gives an empty walk instead of an exception, and the
  // result is 0.
  for (const auto& entry : fs::directory_iterator(dev, ec)) {
    if (entry.path().filename().string().front() != '.') names.push_back(entry.path());
  }
  std::sort(names.begin(), names.end());
  int listed = 0;
  for (const fs::path& name : names) {
    std::ifstream in(name, std::ios::binary);  // follows the symlink to the node
    std::ostringstream text;
    text << in.rdbuf();
    // A symlink whose target is gone fails to open and is passed over here.
    if (!in) continue;
    std::optional<sg_bridge::DeviceNode> node = sg_bridge::ParseDeviceNode(text.str());
    if (!node) continue;
    const bool up = HostSideAnswers(root / "run" / "scsi" / ("Scsi" + std::to_string(node->port)));
    out << name.string() << "\n    medium changer at virtual:" << node->port << ":";
    // Target 3 on port 1 prints as virtual:1:3 while bus and LUN are 0; with LUN 2 it prints as
    // virtual:1:0:3:2.
    if (node->bus != 0 || node->lun != 0) {
      out << unsigned{node->bus} << ":" << unsigned{node->target} << ":" << unsigned{node->lun};
    } else {
      out << unsigned{node->target};
    }
    out << ", " << (node->vendor.empty() ? "?" : node->vendor) << " "
        << (node->product.empty() ? "?" : node->product) << ", serial "
        << (node->serial.empty() ? "(unknown)" : node->serial)
        << (up ? "" : ", host side not answering") << "\n";
    ++listed;
  }
  return listed;
}

}  // namespace tessera::sg_tool
