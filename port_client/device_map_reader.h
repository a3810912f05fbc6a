// The machine's SCSI device map as a reader sees it: every logical unit
// listed under "HARDWARE\DEVICEMAP\Scsi", of the host adapters and of the
// virtual adapter alike, for the tools and hosts that list or address them.
//
// Keys whose names are not "Scsi Port N", "Scsi Bus N", "Target Id N",
// "Logical Unit Id N" are passed over. Reading creates nothing.
// Thread safety: any thread; each call reads the registry anew.
#pragma once

#include <string>
#include <vector>

namespace tessera::portlink {

struct DeviceMapUnit {
  unsigned port = 0, bus = 0, target = 0, lun = 0;
  std::string driver;      // the port's "Driver"
  std::string type;        // the unit's "Type", e.g. "MediumChangerPeripheral"
  std::string identifier;  // its "Identifier" (vendor, product, revision)
  bool on_virtual_adapter = false;
};

// In the registry's order (ports, buses, targets, units by name).
std::vector<DeviceMapUnit> ReadDeviceMap();

}  // namespace tessera::portlink
