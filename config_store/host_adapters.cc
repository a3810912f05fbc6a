/*
 * Takes the number of adapters from the subkeys of the device map, then walks the ports by number
 * until it meets the virtual adapter, which it takes off the count. A port that cannot be read
 * stays counted.
 */
#include "config_store/host_adapters.h"

#include <string>
#include <string_view>

#include "config_store/registry_names.h"
#include "config_store/registry_values.h"
#include "config_store/trace_log.h"
#include "platform/registry.h"

namespace tessera {
namespace {

constexpr DWORD kDriverNameCapacity = 31;
constexpr std::string_view kVirtualAdapterDriver = "QXShared";

}  // namespace

DWORD CountHostAdapters(DWORD* count) {
  TraceLog("*** Checking for number of host adapters in the system...");
  reg::RegKey map;
  DWORD status = reg::OpenKey(reg::RegKey::LocalMachine(), kScsiDeviceMapPath, &map);
  if (status != ERROR_SUCCESS) return status;
  DWORD adapters = 0;
  status = reg::QueryInfoKey(map, &adapters, nullptr);
  for (DWORD p = 0; p < adapters; ++p) {
    reg::RegKey port;
    status = reg::OpenKey(map, ScsiPortKeyName(p), &port);
    if (status != ERROR_SUCCESS) continue;
    std::string driver;
    status = ReadStringValue(port, "Driver", kDriverNameCapacity, &driver);
    if (status != ERROR_SUCCESS) continue;
    TraceLog("*** Found %s as adapter %d.", driver.c_str(), p);
    // Only the first 8 characters are compared, so "qxshared2" matches too, while a shorter driver
    // name does not.
    if (SameTextIgnoringCase(std::string_view(driver).substr(0, kVirtualAdapterDriver.size()),
                             kVirtualAdapterDriver)) {
      // `adapters` is also the bound of the loop, so the loop is left as soon as it is lowered.
      --adapters;
      break;
    }
  }
  *count = adapters;
  map.Close();
  TraceLog("*** Found %d host adapters in the system.", adapters);
  return status;
}

}  // namespace tessera
