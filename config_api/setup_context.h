// The configuration API's process-wide state: the set-up context over the
// device table, the bookkeeping of the split under way, and the changed flag.
//
// The operations (setup.h, device_queries.h, create_virtual_library.h,
// delete_virtual_library.h) take the state by reference, so that a test can
// run them on a hand-made table; the exports run them on the library's one
// instance (partcfg_exports.cc). Not thread-safe: one caller at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "config_store/device_info.h"

namespace tessera::partcfg {

// The context of one Initialize. Entry n of Table.Devices has DeviceNumber n;
// physical devices lie below all virtual libraries.
struct SetupContext {
  // The library being split, as it was when its split began.
  std::unique_ptr<TesseraDeviceInfo> ParentCopy;
  DeviceTable Table;
  std::uint16_t SplitParent = 0;
  // Address parts given to the virtual libraries of the split; VirtualScsiId
  // holds the id of the newest one.
  std::uint16_t VirtualBoard = 0;
  std::uint16_t VirtualBus = 0;
  std::uint16_t VirtualScsiId = 0;
  std::uint16_t VirtualLun = 0;
  bool SplitInProgress = false;
};

// Drives and slots given out in the split under way. Initialize does not
// touch it; a split begins by clearing the drives.
struct SplitState {
  std::array<std::uint16_t, kMaxDrives> GivenDrives{};
  std::uint16_t NumberOfGivenDrives = 0;
  std::uint16_t SlotsLeft = 0;
  // Slot index, from 0 at the library's first slot, of the next run.
  std::uint16_t NextStartingSlot = 0;
};

struct PartcfgState {
  SetupContext Context;
  SplitState Split;
  // Set by every successful creation and every deletion; nothing clears it,
  // so a later context of the same process saves on Close as well.
  bool ConfigurationChanged = false;
  // Why the last good copy was not refreshed at this process's last save;
  // 0 when it was, or before any save.
  std::uint32_t LastGoodCopyError = 0;
};

// True when a device table is open (Initialize ran and no changed Close has
// released it since).
inline bool HasTable(const SetupContext& context) { return context.Table.Devices != nullptr; }

// Number of entries in use, 0 when no table is open.
inline std::uint32_t DevicesInUse(const SetupContext& context) {
  if (!HasTable(context)) return 0;
  return context.Table.NumberOfDevices < kDeviceTableCapacity ? context.Table.NumberOfDevices
                                                              : kDeviceTableCapacity;
}

}  // namespace tessera::partcfg
