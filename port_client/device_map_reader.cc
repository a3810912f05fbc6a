/*
 * Lists the logical units in the SCSI device map by walking four levels of numbered keys: port,
 * bus, target and unit. One helper does each level, and the nested callbacks carry the outer
 * numbers and the port's driver name down to the innermost, which builds the record. It only opens
 * and reads keys.
 */
#include "port_client/device_map_reader.h"

#include <cstdio>

#include "platform/registry.h"
#include "port_client/device_map.h"

namespace tessera::portlink {
namespace {

// Calls `each` with the number and key of every subkey named like `format`.
template <typename Each>
void ForEachNumbered(const reg::RegKey& parent, const char* format, Each each) {
  std::string name;
  // Ends at the first enumeration error, whatever it is.
  for (DWORD i = 0; reg::EnumKey(parent, i, &name) == ERROR_SUCCESS; ++i) {
    unsigned number = 0;
    reg::RegKey key;
    // Skips names of another form, such as "Initiator Id 7" beside the targets, and keys that
    // cannot be opened, for instance because they were removed since they were listed.
    if (std::sscanf(name.c_str(), format, &number) != 1 ||
        reg::OpenKey(parent, name, &key) != ERROR_SUCCESS) {
      continue;
    }
    each(number, key);
  }
}

}  // namespace

std::vector<DeviceMapUnit> ReadDeviceMap() {
  std::vector<DeviceMapUnit> units;
  reg::RegKey map;
  // A map that cannot be opened gives the same empty list as a map without units.
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kScsiDeviceMapKey, &map) != ERROR_SUCCESS) {
    return units;
  }
  ForEachNumbered(map, "Scsi Port %u", [&](unsigned port, const reg::RegKey& port_key) {
    std::string driver;
    reg::QueryString(port_key, "Driver", &driver);
    ForEachNumbered(port_key, "Scsi Bus %u", [&](unsigned bus, const reg::RegKey& bus_key) {
      ForEachNumbered(bus_key, "Target Id %u", [&](unsigned target, const reg::RegKey& t_key) {
        ForEachNumbered(t_key, "Logical Unit Id %u", [&](unsigned lun, const reg::RegKey& unit) {
          DeviceMapUnit u;
          u.port = port;
          u.bus = bus;
          u.target = target;
          u.lun = lun;
          u.driver = driver;
          // An exact comparison, case included.
          u.on_virtual_adapter = driver == kVirtualAdapterDriver;
          reg::QueryString(unit, "Type", &u.type);
          reg::QueryString(unit, "Identifier", &u.identifier);
          units.push_back(std::move(u));
        });
      });
    });
  });
  return units;
}

}  // namespace tessera::portlink
