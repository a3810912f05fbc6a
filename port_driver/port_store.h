// The port objects of the driver, kept under the service's "Parameters" key
// so that they outlive a restart of the daemon:
//
//   "NumberOfRemoteDevicePorts"  REG_DWORD  number of port objects
//   "Uid%d"                      REG_SZ     UID of port object d (0-based)
//   "ScsiPortNumber%d"           REG_DWORD  its SCSI port number
//   "MaxDevicesControlled"       REG_DWORD  the most devices a port may
//                                           control (0 or missing: no limit)
//
// A new port object is written in one registry transaction, so a daemon
// killed at any moment leaves either the old list or the new one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::vhbadrv {

struct PortObject {
  unsigned index = 0;  // the d of its DOS device name
  std::string uid;
  unsigned scsi_port = 0;  // the N of "Scsi Port N" and "\\.\ScsiN:"
};

// Reads the stored port objects and the stored count (the next index).
// Entries that are missing or damaged are skipped; the count keeps their
// indexes from being reused. A missing key is an empty list.
DWORD LoadPortObjects(std::vector<PortObject>* ports, unsigned* count);

// The "MaxDevicesControlled" setting, read anew at each call (0: no limit).
DWORD MaxDevicesControlled();

// Stores a new port object with the next index and count.
DWORD StorePortObject(const PortObject& port, unsigned new_count);

// The lowest SCSI port number above every SCSI host of the kernel that
// neither the machine's SCSI device map ("HARDWARE\DEVICEMAP\Scsi\Scsi
// Port %d") nor one of `ports` uses; ERROR_NO_MORE_ITEMS when all are taken.
// A port must never share its number with a kernel host: the boards of real
// SCSI addresses are those hosts' numbers.
DWORD NextFreeScsiPort(const std::vector<PortObject>& ports, unsigned* number);

}  // namespace tessera::vhbadrv
