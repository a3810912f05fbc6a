/*
 * Answers questions about the open context's device table by scanning its entries in use from the
 * front, and changes nothing in it. DevicesInUse gives the scans their bound, and entries are
 * matched by DeviceNumber, not by position. The two lookups by number share one order of tests:
 * empty table, null pointer, then the scan.
 */
#include "config_api/device_queries.h"

#include "config_api/result_codes.h"
#include "config_store/trace_log.h"

namespace tessera::partcfg {

std::uint32_t GetNoOfDevices(const PartcfgState& state, std::uint32_t* count) {
  const std::uint32_t devices = DevicesInUse(state.Context);
  if (count != nullptr) *count = devices;
  TraceLog("*** Query for devices. Found %d.", devices);
  return 0;
}

std::uint32_t GetDeviceInfo(const PartcfgState& state, std::uint32_t device_number,
                            TesseraDeviceInfo* info) {
  // The cast drops the high half: 0x10003 asks for device 3.
  const auto n = static_cast<std::uint16_t>(device_number);
  TraceLog("*** Query device information. Device = %d", n);
  const std::uint32_t used = DevicesInUse(state.Context);
  if (used == 0) {
    TraceLog("*** No devices found.");
    return kResultNoMatchingDevice;
  }
  if (info == nullptr) {
    TraceLog("*** Memory Invalid.");
    return kResultNoRecord;
  }
  *info = TesseraDeviceInfo{};
  for (std::uint32_t i = 0; i < used; ++i) {
    const TesseraDeviceInfo& entry = state.Context.Table.Devices[i];
    if (entry.DeviceNumber == n) {
      *info = entry;
      return 0;
    }
  }
  TraceLog("*** Device number %d is Invalid.", n);
  return kResultDeviceNotFound;
}

std::uint32_t GetSlotCountAnswered(const PartcfgState& state, std::uint32_t device_number,
                                   std::uint32_t* answered) {
  const auto n = static_cast<std::uint16_t>(device_number);
  const std::uint32_t used = DevicesInUse(state.Context);
  if (used == 0) return kResultNoMatchingDevice;
  if (answered == nullptr) return kResultNoRecord;
  *answered = 0;
  for (std::uint32_t i = 0; i < used; ++i) {
    if (state.Context.Table.Devices[i].DeviceNumber != n) continue;
    *answered = n < kDeviceTableCapacity && state.Context.Table.SlotCountAnswered[n] ? 1 : 0;
    return 0;
  }
  return kResultDeviceNotFound;
}

std::uint32_t CheckForIncompleteConfiguration(const PartcfgState& state) {
  const DeviceTable& table = state.Context.Table;
  const std::uint32_t used = DevicesInUse(state.Context);
  if (table.NumberOfVirtualDevices == 0 || used == 0) return 1;
  for (std::uint32_t i = 0; i < used; ++i) {
    const TesseraDeviceInfo& virtual_library = table.Devices[i];
    if (virtual_library.VirtualState != kVirtualStateVirtual) continue;
    // Looks up the parent of this virtual library by number. A parent whose drives and slots are
    // used up is virtualized, so one still ordinary has a split under way, and the first such
    // parent decides the answer.
    for (std::uint32_t j = 0; j < used; ++j) {
      const TesseraDeviceInfo& entry = table.Devices[j];
      if (entry.DeviceNumber == virtual_library.ParentDeviceNumber &&
          entry.VirtualState == kVirtualStateOrdinary) {
        TraceLog("*** Device %d is partially configured", entry.DeviceNumber);
        return 0;
      }
    }
  }
  return 1;
}

}  // namespace tessera::partcfg
