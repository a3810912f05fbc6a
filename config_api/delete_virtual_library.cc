#include "config_api/delete_virtual_library.h"

#include <algorithm>

#include "config_store/trace_log.h"

namespace tessera::partcfg {
namespace {

// Removes the marked entries, moving later ones down one place per
// removed entry and renumbering them.
void CompactTable(DeviceTable& table) {
  std::uint32_t i = 0;
  while (i < table.NumberOfDevices) {
    TesseraDeviceInfo& entry = table.Devices[i];
    if (entry.VirtualState != kVirtualStateDeleting) {
      ++i;
      continue;
    }
    TraceLog("*** Moving device %d", entry.DeviceNumber);
    TesseraDeviceInfo* const begin = table.Devices.get();
    TesseraDeviceInfo* const end = begin + table.NumberOfDevices;
    for (TesseraDeviceInfo* later = begin + i + 1; later < end; ++later) --later->DeviceNumber;
    std::copy(begin + i + 1, end, begin + i);
    *(end - 1) = TesseraDeviceInfo{};
    --table.NumberOfDevices;
  }
}

}  // namespace

std::uint32_t DeleteVirtualLibrary(PartcfgState& state, std::uint32_t device_number) {
  SetupContext& context = state.Context;
  DeviceTable& table = context.Table;
  const auto n = static_cast<std::uint16_t>(device_number);

  TraceLog("*** Virtual library to be deleted %d", n);
  // Any other number would name no physical library, and the walk below
  // would delete the virtual libraries of DEVICE0 and retype it.
  if (n >= DevicesInUse(context) || table.Devices[n].VirtualState != kVirtualStateVirtual) {
    TraceLog("*** Device %d is not a virtual library.", n);
    return 0;
  }
  table.NumberOfDevices = DevicesInUse(context);

  const std::uint16_t parent = table.Devices[n].ParentDeviceNumber;
  std::uint32_t count = table.NumberOfDevices;
  std::uint32_t virtuals = table.NumberOfVirtualDevices;
  for (std::uint32_t i = 0; i < table.NumberOfDevices; ++i) {
    TesseraDeviceInfo& entry = table.Devices[i];
    if (entry.ParentDeviceNumber != parent || entry.VirtualState != kVirtualStateVirtual ||
        entry.Type != kTypeTapeLibrary) {
      continue;
    }
    TraceLog("*** Device %d found at %d and marked for deletion. ", entry.DeviceNumber, i);
    entry.VirtualState = kVirtualStateDeleting;
    if (count > 0) --count;
    if (virtuals > 0) --virtuals;
  }
  TraceLog("*** Total number of device now %d. Virtual Libraries %d", count, virtuals);

  for (std::uint32_t i = 0; i < table.NumberOfDevices; ++i) {
    TesseraDeviceInfo& entry = table.Devices[i];
    if (entry.DeviceNumber != parent) continue;
    TraceLog("*** Marking parent device %d as regular library", parent);
    if (context.SplitInProgress && parent == context.SplitParent && context.ParentCopy) {
      entry = *context.ParentCopy;
      context.SplitInProgress = false;
    }
    entry.Type = kTypeTapeLibrary;
    entry.VirtualState = kVirtualStateOrdinary;
    break;
  }

  CompactTable(table);
  table.NumberOfVirtualDevices = virtuals;
  TraceLog("*** There are %d devices of which %d are virtual devices", table.NumberOfDevices,
           virtuals);
  state.ConfigurationChanged = true;
  return 0;
}

}  // namespace tessera::partcfg
