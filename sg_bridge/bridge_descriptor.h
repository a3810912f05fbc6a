// The state of the bridge's descriptors in one process.
//
// Opening a virtual changer's node gives the caller a memory file
// (memfd_create) of its own instead of the node: every open is one open file
// description with an inode of its own, which dup, dup2, F_DUPFD and fork
// share exactly as they share a real sg descriptor. The descriptor is
// recognised by that inode, so no call that copies or closes descriptors
// needs to be followed. The memory file's name carries the changer's
// address and machine root, so a descriptor inherited across exec is
// recognised too.
//
// Per open file description it keeps what sg keeps per open: the reserved
// buffer size and the time-out of the write/read interface; and the
// description's connections to the host side (host_link.h), kept from the
// first SG_IO until the description is closed here: the last of this
// process's copies closed, or replaced by dup2/dup3 (ForgetIfUnused).
//
// Thread safety: every function may be called from any thread. The one
// table is process-wide, as descriptors are; fork is safe (its lock and
// every description's connection lock are held across fork and released in
// both processes; the child lets go of its copies of the parent's
// connections and connects anew when it sends).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sg_bridge/host_link.h"

namespace tessera::sg_bridge {

// sg's defaults: the reserved buffer and SG_GET_TIMEOUT (in USER_HZ ticks).
inline constexpr int kDefaultReservedSize = 32768;
inline constexpr int kDefaultTimeoutTicks = 60 * 100;

struct BridgeDevice {
  std::string machine_root;  // where run/scsi/ScsiN is
  unsigned port = 0;
  std::uint8_t bus = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  // The node's inode, which stat and fstat report (0 when not known).
  dev_t node_dev = 0;
  ino_t node_ino = 0;
};

struct BridgeDescription {
  BridgeDevice device;
  std::atomic<int> reserved_size{kDefaultReservedSize};
  std::atomic<int> timeout_ticks{kDefaultTimeoutTicks};
  HostConnections connections;
};

// The memory file name for a device, and its parse ("tessera-sg:" prefix,
// then N:B:T:L:root). Not every root fits a name: nullopt then.
std::optional<std::string> MemfdName(const BridgeDevice& device);
std::optional<BridgeDevice> ParseMemfdLink(std::string_view proc_fd_link);

// Registers the description of a new bridge descriptor `fd`.
void RememberDescriptor(int fd, std::shared_ptr<BridgeDescription> description);
// The description when `fd` is a bridge descriptor (in *st its real fstat
// when given), else nullptr with errno unchanged.
std::shared_ptr<BridgeDescription> FindDescriptor(int fd, struct stat* st = nullptr);
// Called after `fd` (a bridge descriptor with this inode) was closed or
// replaced: drops its description, and with it its connections, when no
// other descriptor of this process refers to it.
void ForgetIfUnused(dev_t dev, ino_t ino);
// True once this process has had a bridge descriptor: the cheap test that
// keeps read and write of every other program untouched.
bool AnyBridgeDescriptor();

}  // namespace tessera::sg_bridge
