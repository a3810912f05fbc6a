#include "port_client/testing/virtual_adapter.h"

#include <string>

#include "config_store/registry_names.h"
#include "platform/registry.h"
#include "port_client/device_map.h"

namespace tessera::testing {

int VirtualAdapterPort() {
  reg::RegKey map;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kScsiDeviceMapPath, &map) != ERROR_SUCCESS) {
    return -1;
  }
  std::string name;
  for (DWORD i = 0; reg::EnumKey(map, i, &name) == ERROR_SUCCESS; ++i) {
    reg::RegKey port;
    std::string driver;
    if (reg::OpenKey(map, name, &port) == ERROR_SUCCESS &&
        reg::QueryString(port, "Driver", &driver) == ERROR_SUCCESS &&
        driver == portlink::kVirtualAdapterDriver && name.rfind("Scsi Port ", 0) == 0) {
      return std::stoi(name.substr(10));
    }
  }
  return -1;
}

}  // namespace tessera::testing
