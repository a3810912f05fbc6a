// Whether a path names a virtual changer's node: a small regular file
// directly in <root>/dev/.nodes/ (reached by any path, symlinks included)
// whose text is a node (see device_node.h). <root> is the machine root the
// node lies in; its host side is <root>/run/scsi/ScsiN.
//
// Thread safety: pure apart from the file system.
#pragma once

#include <sys/stat.h>

#include <optional>

#include "sg_bridge/bridge_descriptor.h"

namespace tessera::sg_bridge {

struct FoundNode {
  BridgeDevice device;
  struct stat st {};  // the node's own stat
};

// `dirfd` and `path` as openat takes them; `follow` false for the lstat
// family (a symlink is then itself, never a node). errno is left unchanged.
std::optional<FoundNode> FindNode(int dirfd, const char* path, bool follow);

// The socket of a device's host side.
std::string HostSocketPath(const BridgeDevice& device);

}  // namespace tessera::sg_bridge
