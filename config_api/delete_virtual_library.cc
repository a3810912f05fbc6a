#include "config_api/delete_virtual_library.h"

#include <algorithm>

#include "config_store/trace_log.h"

namespace tessera::partcfg {
namespace {

// True when every entry after index i is a virtual library (kept or marked):
// moving them down renumbers no physical device.
bool OnlyVirtualLibrariesAfter(const DeviceTable& table, std::uint32_t i) {
  for (std::uint32_t j = i + 1; j < table.NumberOfDevices; ++j) {
    const std::uint16_t state = table.Devices[j].VirtualState;
    if (state != kVirtualStateVirtual && state != kVirtualStateDeleting) return false;
  }
  return true;
}

// Removes the marked entries. Later virtual libraries move down one place
// per removed entry and are renumbered; a physical device keeps its number
// (the tape engine and the libraries' drive lists name it), so a marked
// entry with a physical device after it stays as an unused entry, which the
// save writes as an unused section.
void CompactTable(DeviceTable& table) {
  std::uint32_t i = 0;
  while (i < table.NumberOfDevices) {
    TesseraDeviceInfo& entry = table.Devices[i];
    if (entry.VirtualState != kVirtualStateDeleting) {
      ++i;
      continue;
    }
    if (!OnlyVirtualLibrariesAfter(table, i)) {
      TraceLog("*** Device %d stays as an unused entry.", entry.DeviceNumber);
      const std::uint16_t number = entry.DeviceNumber;
      entry = TesseraDeviceInfo{};
      entry.DeviceNumber = number;
      entry.Type = kTypeSharedOrUnknown;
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
