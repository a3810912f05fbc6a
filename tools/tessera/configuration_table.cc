#include "tools/tessera/configuration_table.h"

#include "config_api/partcfg.h"
#include "tools/tessera/device_listing.h"

namespace tessera::cli {

std::vector<TesseraDeviceInfo> AllDevices() {
  std::uint32_t count = 0;
  PARTCFGGetNoOfDevices(&count);
  std::vector<TesseraDeviceInfo> devices;
  devices.reserve(count);
  for (std::uint32_t n = 0; n < count; ++n) {
    TesseraDeviceInfo device{};
    // A device whose query fails is left out, so a position in the result need not equal the
    // device number.
    if (PARTCFGGetDeviceInfo(n, &device) == 0) devices.push_back(device);
  }
  return devices;
}

std::map<std::uint16_t, std::string> VolumeTagRules(const std::vector<TesseraDeviceInfo>& devices) {
  std::map<std::uint16_t, std::string> rules;
  for (const TesseraDeviceInfo& device : devices) {
    if (device.VirtualState != kVirtualStateVirtual) continue;
    PartcfgVolumeTagRule rule{};
    if (PARTCFGGetVolumeTagRule(device.DeviceNumber, &rule) == 0 && rule.Text[0] != 0) {
      rules[device.DeviceNumber] = rule.Text;
    }
  }
  return rules;
}

std::string DeviceName(const TesseraDeviceInfo& device) {
  std::string name = "DEVICE" + std::to_string(device.DeviceNumber);
  const std::string description = Description(device);
  if (!description.empty()) name += " (" + description + ")";
  return name;
}

}  // namespace tessera::cli
