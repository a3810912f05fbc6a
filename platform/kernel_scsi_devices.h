// The kernel's SCSI generic devices (/dev/sgN) as sysfs describes them:
// address, peripheral type, inquiry names and unit serial number.
//
// Thread safety: reads sysfs (platform/system_roots.h) on the caller's
// thread; keeps no state.
#pragma once

#include <string>
#include <vector>

namespace tessera::platform {

struct KernelScsiDevice {
  std::string node;  // "/dev/sg0" (under the device root)
  unsigned host = 0, channel = 0, target = 0, lun = 0;
  int type = -1;  // peripheral device type: 1 tape drive, 8 medium changer
  std::string vendor, model;
  std::string serial;  // from the unit serial number page; empty when unknown
};

// In node order; entries sysfs cannot name an address for are left out.
std::vector<KernelScsiDevice> KernelScsiDevices();

}  // namespace tessera::platform
