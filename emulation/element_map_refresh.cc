#include "emulation/element_map_refresh.h"

#include <array>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/cleaning_cartridge.h"
#include "emulation/device_lookup.h"
#include "emulation/element_map.h"
#include "emulation/element_status.h"
#include "emulation/virtual_elements.h"
#include "platform/sync.h"

namespace tessera::emulation {

void FillAllVirtualElementMaps(EmulatorState& state, const ParentLibrary& parent) {
  const TesseraDeviceInfo& p = *parent.entry;
  const std::uint32_t n = UsedEntries(state);
  for (std::uint32_t i = 0; i < n; ++i) {
    TesseraDeviceInfo& d = state.Table.Devices[i];
    if (d.ParentDeviceNumber == p.DeviceNumber && d.VirtualState == kVirtualStateVirtual) {
      FillVirtualElementMap(d, p);
    }
  }
  MarkMapsRead(state, parent.index);
}

std::uint32_t EnsureElementMaps(EmulatorState& state, const ParentLibrary& parent) {
  if (MapsCurrent(state, parent.index)) return 0;
  const Absl& a = parent.absl;
  TraceLog("*** LDN:%d Reading the element maps for ABSL [ %d,%d,%d,%d ]",
           parent.entry->DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun);
  // A unit attention pending at the library takes the first try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::array<std::uint8_t, 255> answer{};
    if (parent.changer->ModeSenseDbd(a, answer, 0, kElementAddressPage) != 0) {
      NoteUnreportedFailure(state, parent);
      // A unit attention asks for the maps again: this is that reading.
      MarkMapsStale(*parent.run_time);
      continue;
    }
    const auto page = FindElementAddressPage(answer);
    if (!page || ParseParentElementMap(state, parent, answer, *page) != 0) break;
    FillAllVirtualElementMaps(state, parent);
    return 0;
  }
  TraceLog("*** LDN:%d Element maps could not be read; the last ones stay.",
           parent.entry->DeviceNumber);
  return 1;
}

void PrepareVirtualLibraries(EmulatorState& state) {
  if (!state.Changer || state.RunTime.empty()) return;
  const std::uint32_t n = UsedEntries(state);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TesseraDeviceInfo& d = state.Table.Devices[i];
    if (d.VirtualState != kVirtualStateVirtual) continue;
    DeviceRunTime* rt = RunTimeOf(state, i);
    {
      platform::CriticalSectionLock hold(rt->HostLock);
      rt->UnitAttention = PowerOnResetSense();
    }
    const std::uint32_t parent_index = d.ParentDeviceNumber;
    if (parent_index >= n) continue;
    ParentLibrary parent;
    parent.index = parent_index;
    parent.entry = &state.Table.Devices[parent_index];
    parent.run_time = RunTimeOf(state, parent_index);
    parent.changer = state.Changer.get();
    const TesseraDeviceInfo& p = *parent.entry;
    parent.absl = Absl{p.Board, p.Bus, p.ScsiId, p.Lun};
    platform::CriticalSectionLock lock(parent.run_time->Lock);
    const bool first = !MapsCurrent(state, parent.index);
    if (EnsureElementMaps(state, parent) == 0 && first) LearnCleaningCartridge(state, parent);
  }
}

}  // namespace tessera::emulation
