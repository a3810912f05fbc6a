#include "config_api/delete_virtual_library.h"

#include "config_store/trace_log.h"
#include "config_store/unused_entry.h"

namespace tessera::partcfg {
namespace {

// Frees the marked entries without moving any other: the tape engine, backup
// products and the libraries' drive lists name devices by number, so a
// device that stays keeps its number. A freed entry becomes an unused entry,
// which the save writes as an unused section; unused entries at the end of the
// table are dropped, so only there does the count shrink.
void FreeMarkedEntries(DeviceTable& table) {
  for (std::uint32_t i = 0; i < table.NumberOfDevices; ++i) {
    TesseraDeviceInfo& entry = table.Devices[i];
    if (entry.VirtualState != kVirtualStateDeleting) continue;
    TraceLog("*** Device %d is now unused.", entry.DeviceNumber);
    MakeUnusedEntry(entry.DeviceNumber, &entry);
  }
  while (table.NumberOfDevices > 0 && IsUnusedEntry(table.Devices[table.NumberOfDevices - 1])) {
    table.Devices[--table.NumberOfDevices] = TesseraDeviceInfo{};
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

  FreeMarkedEntries(table);
  table.NumberOfVirtualDevices = virtuals;
  TraceLog("*** There are %d devices of which %d are virtual devices", table.NumberOfDevices,
           virtuals);
  state.ConfigurationChanged = true;
  return 0;
}

}  // namespace tessera::partcfg
