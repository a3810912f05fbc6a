// A virtual changer's device node under the machine root's dev/ folder, as
// the tape engine writes it and the SCSI generic bridge reads it.
//
//   dev/.nodes/scsiN-B-T-L   a small text file, one "key value" per line:
//                            port, bus, target, lun (numbers), serial,
//                            vendor, product (text, may be empty)
//   dev/virtual-N-T          symlinks to the node: the virtual address
//   dev/<serial>             (virtual-N-B-T-L when bus or LUN is not 0) and
//                            the serial number as the changer reports it
//
// A node carries no secret: the host side's socket decides who may send
// commands. Pure functions; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::sg_bridge {

inline constexpr char kDevFolder[] = "dev";
inline constexpr char kNodesFolder[] = ".nodes";
// A node is small; a larger file under dev/ is not one.
inline constexpr std::size_t kMaxNodeBytes = 4096;

struct DeviceNode {
  unsigned port = 0;  // the N of run/scsi/ScsiN
  std::uint8_t bus = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::string serial;
  std::string vendor;
  std::string product;
};

std::string FormatDeviceNode(const DeviceNode& node);
// nullopt unless port, bus, target and lun are all present and in range
// (port up to 9999, the others up to 255). Unknown keys are ignored.
std::optional<DeviceNode> ParseDeviceNode(std::string_view text);

// "scsiN-B-T-L": the node's file name.
std::string NodeFileName(const DeviceNode& node);
// "virtual-N-T", or "virtual-N-B-T-L" when bus or LUN is not 0: the name a
// user types, matching tessera-scsi's virtual:N:T.
std::string AddressLinkName(const DeviceNode& node);
// The serial number as a file name: bytes outside [A-Za-z0-9._-] become '_',
// a leading '.' too (no hidden or "." / ".." names), and a serial that looks
// like an address name gets "serial-" before it; empty when the serial is
// empty.
std::string SerialLinkName(std::string_view serial);

}  // namespace tessera::sg_bridge
