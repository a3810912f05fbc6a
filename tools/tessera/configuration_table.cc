/*
 * Copies the open context's devices out through the configuration API and builds the names that
 * messages use for them.
 */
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

std::string DeviceName(const TesseraDeviceInfo& device) {
  std::string name = "DEVICE" + std::to_string(device.DeviceNumber);
  const std::string description = Description(device);
  if (!description.empty()) name += " (" + description + ")";
  return name;
}

}  // namespace tessera::cli
