#include "emulation/emulator_reload.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "config_store/configuration_load.h"
#include "config_store/library_count.h"
#include "config_store/trace_log.h"
#include "emulation/adapter_description.h"
#include "emulation/cleaning_cartridge.h"
#include "emulation/command_handler.h"
#include "emulation/device_lookup.h"
#include "emulation/element_map.h"
#include "emulation/element_map_refresh.h"
#include "emulation/emulator_startup.h"
#include "emulation/sense_data.h"
#include "platform/last_error.h"
#include "port_client/portlink.h"

namespace tessera::emulation {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool SameAddress(const TesseraDeviceInfo& a, const TesseraDeviceInfo& b) {
  return a.Board == b.Board && a.Bus == b.Bus && a.ScsiId == b.ScsiId && a.Lun == b.Lun;
}

// The entry of device `number` in `state`'s table; null when there is none.
const TesseraDeviceInfo* Numbered(const EmulatorState& state, std::uint16_t number) {
  const std::uint32_t n = UsedEntries(state);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (state.Table.Devices[i].DeviceNumber == number) return &state.Table.Devices[i];
  }
  return nullptr;
}

// The same physical drives, in the same order, whatever their numbers.
bool SameDrives(const EmulatorState& now, const TesseraDeviceInfo& v, const EmulatorState& before,
                const TesseraDeviceInfo& o) {
  if (v.NumberOfDrives != o.NumberOfDrives || v.NumberOfDrives > kMaxDrives) return false;
  for (std::size_t k = 0; k < v.NumberOfDrives; ++k) {
    const TesseraDeviceInfo* dv = Numbered(now, v.Drives[k]);
    const TesseraDeviceInfo* dov = Numbered(before, o.Drives[k]);
    if (dv == nullptr || dov == nullptr || !SameAddress(*dv, *dov)) return false;
  }
  return true;
}

// What makes a virtual library the one its host knows, but for its element
// map (compared once the new maps are there).
bool SameDefinition(const EmulatorState& now, const TesseraDeviceInfo& v,
                    const EmulatorState& before, const TesseraDeviceInfo& o) {
  const TesseraDeviceInfo* pv = Numbered(now, v.ParentDeviceNumber);
  const TesseraDeviceInfo* po = Numbered(before, o.ParentDeviceNumber);
  return pv != nullptr && po != nullptr && SameAddress(*pv, *po) &&
         pv->CleaningTapeSlot == po->CleaningTapeSlot && v.Bus == o.Bus && v.ScsiId == o.ScsiId &&
         v.Lun == o.Lun && v.StartingSlotNo == o.StartingSlotNo &&
         v.EndingSlotNo == o.EndingSlotNo && v.NumberOfSlots == o.NumberOfSlots &&
         v.CleaningTapeSlot == o.CleaningTapeSlot &&
         std::memcmp(v.SerialNumber, o.SerialNumber, sizeof v.SerialNumber) == 0 &&
         std::memcmp(v.Description, o.Description, sizeof v.Description) == 0 &&
         SameDrives(now, v, before, o);
}

void CopyMap(TesseraDeviceInfo& to, const TesseraDeviceInfo& from) {
  to.MapPickers = from.MapPickers;
  to.MapPea = from.MapPea;
  to.MapSlots = from.MapSlots;
  to.MapStartingSea = from.MapStartingSea;
  to.MapEndingSea = from.MapEndingSea;
  to.MapIeElements = from.MapIeElements;
  to.MapIea = from.MapIea;
  to.MapDrives = from.MapDrives;
  to.MapDea = from.MapDea;
  to.MinDrives = from.MinDrives;
  to.MaxDrives = from.MaxDrives;
}

bool SameMap(const TesseraDeviceInfo& a, const TesseraDeviceInfo& b) {
  return a.MapPickers == b.MapPickers && a.MapPea == b.MapPea && a.MapSlots == b.MapSlots &&
         a.MapStartingSea == b.MapStartingSea && a.MapEndingSea == b.MapEndingSea &&
         a.MapIeElements == b.MapIeElements && a.MapIea == b.MapIea &&
         a.MapDrives == b.MapDrives && a.MapDea == b.MapDea && a.MinDrives == b.MinDrives &&
         a.MaxDrives == b.MaxDrives;
}

// Run-time objects of their own, as a start-up gives them, with the power-on
// unit attention a new virtual library reports.
std::shared_ptr<DeviceRunTime> FreshRunTime(bool virtual_library) {
  auto rt = std::make_shared<DeviceRunTime>();
  rt->CleaningSemaphore = std::make_unique<platform::Semaphore>(1, 1);
  if (virtual_library) {
    platform::CriticalSectionLock hold(rt->HostLock);
    rt->UnitAttention = PowerOnResetSense();
  }
  return rt;
}

struct Matches {
  // By entry of the new table: the entry of the served one that it is, or
  // kNone; for a changed virtual library, what stood at its target.
  std::vector<std::size_t> same;
  std::vector<std::size_t> former;
};

Matches Match(const EmulatorState& now, const EmulatorState& before) {
  const std::uint32_t n = UsedEntries(now);
  const std::uint32_t m = UsedEntries(before);
  Matches out{std::vector<std::size_t>(n, kNone), std::vector<std::size_t>(n, kNone)};
  for (std::uint32_t i = 0; i < n; ++i) {
    const TesseraDeviceInfo& v = now.Table.Devices[i];
    const bool virtual_library = v.VirtualState == kVirtualStateVirtual;
    for (std::uint32_t j = 0; j < m; ++j) {
      const TesseraDeviceInfo& o = before.Table.Devices[j];
      if ((o.VirtualState == kVirtualStateVirtual) != virtual_library) continue;
      if (!virtual_library) {
        if (SameAddress(v, o) && v.Type == o.Type) {
          out.same[i] = j;
          break;
        }
        continue;
      }
      if (v.Bus != o.Bus || v.ScsiId != o.ScsiId || v.Lun != o.Lun) continue;
      if (SameDefinition(now, v, before, o)) {
        out.same[i] = j;
      } else {
        out.former[i] = j;
      }
      break;
    }
  }
  return out;
}

// The virtual libraries of the physical library at entry `parent`.
std::vector<std::uint32_t> VirtualLibrariesOf(const EmulatorState& state, std::uint32_t parent) {
  std::vector<std::uint32_t> out;
  const std::uint16_t number = state.Table.Devices[parent].DeviceNumber;
  const std::uint32_t n = UsedEntries(state);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TesseraDeviceInfo& d = state.Table.Devices[i];
    if (d.VirtualState == kVirtualStateVirtual && d.ParentDeviceNumber == number) out.push_back(i);
  }
  return out;
}

ParentLibrary ParentAt(EmulatorState& state, std::uint32_t index) {
  ParentLibrary parent;
  parent.index = index;
  parent.entry = &state.Table.Devices[index];
  parent.run_time = RunTimeOf(state, index);
  parent.changer = state.Changer.get();
  const TesseraDeviceInfo& p = *parent.entry;
  parent.absl = Absl{p.Board, p.Bus, p.ScsiId, p.Lun};
  return parent;
}

// The element maps of the new configuration: copied where nothing of a
// physical library changed, read anew where something did. A virtual
// library whose map a host would read differently is no longer the same.
void BuildMaps(EmulatorState& next, EmulatorState& served, Matches* matches) {
  const std::uint32_t n = UsedEntries(next);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (next.Table.Devices[i].VirtualState != kVirtualStateVirtualized) continue;
    const std::size_t j = matches->same[i];
    const std::vector<std::uint32_t> libraries = VirtualLibrariesOf(next, i);
    ParentLibrary parent = ParentAt(next, i);
    if (parent.run_time == nullptr || parent.changer == nullptr) continue;
    platform::CriticalSectionLock hold(parent.run_time->Lock);
    bool unchanged = j != kNone && MapsCurrent(served, static_cast<std::uint32_t>(j)) &&
                     VirtualLibrariesOf(served, static_cast<std::uint32_t>(j)).size() ==
                         libraries.size();
    for (std::uint32_t v : libraries) unchanged = unchanged && matches->same[v] != kNone;
    if (unchanged) {
      CopyMap(next.Table.Devices[i], served.Table.Devices[j]);
      for (std::uint32_t v : libraries) {
        CopyMap(next.Table.Devices[v], served.Table.Devices[matches->same[v]]);
      }
      MarkMapsRead(next, i);
      continue;
    }
    TraceLog("*** LDN:%d Its virtual libraries changed: reading its element maps.",
             next.Table.Devices[i].DeviceNumber);
    if (EnsureElementMaps(next, parent) != 0) continue;  // read at the first command
    for (std::uint32_t v : libraries) {
      const std::size_t o = matches->same[v];
      if (o != kNone && !SameMap(next.Table.Devices[v], served.Table.Devices[o])) {
        matches->former[v] = o;
        matches->same[v] = kNone;
      }
    }
    if (j == kNone) LearnCleaningCartridge(next, parent);
  }
}

}  // namespace

DWORD Reload(const std::shared_ptr<EmulatorState>& served) {
  LibraryTraceWriter().Initialize();
  TraceLog("*** Presenting the configuration anew.");
  EmulatorState& old = *served;
  const bool serving = old.PortConfig != nullptr && old.Table.NumberOfVirtualDevices > 0 &&
                       old.RunState.load() == kRunStateActive;
  if (!serving) {
    // Nothing served yet: the whole start-up.
    Close(old);
    return Initialize(*ServedChgemuState());
  }

  std::uint16_t libraries = 0;
  CountLibraries(&libraries);
  auto next = std::make_shared<EmulatorState>();
  next->Changer = old.Changer ? old.Changer : NewCdbxferChanger();
  if (libraries > 0) {
    if (const DWORD status = LoadConfiguration(&next->Table); status != 0) {
      TraceLog("*** The new configuration could not be read (%d); the served one stays.",
               static_cast<int>(status));
      return status;
    }
  }
  if (next->Table.NumberOfVirtualDevices == 0) {
    TraceLog("*** No Library(ies) are virtualised any more.");
    Close(old);
    return 1;
  }
  next->RunState = kRunStateActive;
  InitializeDeviceLocks(*next);

  Matches matches = Match(*next, old);
  const std::uint32_t n = UsedEntries(*next);
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool virtual_library = next->Table.Devices[i].VirtualState == kVirtualStateVirtual;
    next->RunTime[i] = matches.same[i] != kNone ? old.RunTime[matches.same[i]]
                                                : FreshRunTime(virtual_library);
  }
  BuildMaps(*next, old, &matches);
  unsigned kept = 0, changed = 0, added = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (next->Table.Devices[i].VirtualState != kVirtualStateVirtual) continue;
    if (matches.same[i] != kNone) {
      ++kept;
      continue;
    }
    if (matches.former[i] != kNone && next->RunTime[i] == old.RunTime[matches.former[i]]) {
      next->RunTime[i] = FreshRunTime(true);  // its element map changed after all
    }
    if (matches.former[i] != kNone) {
      next->RunTime[i]->Before = old.RunTime[matches.former[i]];
      ++changed;
    } else {
      ++added;
    }
  }

  // The adapter as the new configuration presents it.
  std::uint8_t* bus_info = nullptr;
  DWORD status = BuildAdapterDescription(&next->Capabilities, &next->BusInfoTemplate, &bus_info);
  DWORD key = 0;
  if (status == 0) {
    status = CreateAdapter(next->BusInfoTemplate.get(), 1, next->Table.NumberOfVirtualDevices, &key);
  }
  if (status != 0) {
    TraceLog("*** The adapter of the new configuration could not be made (%d).",
             static_cast<int>(status));
    return status;
  }
  SetAdapterUid(key, kAdapterUid);
  char uid[32] = {};
  GetAdapterUid(key, uid);
  for (std::uint32_t i = 0; i < n; ++i) {
    TesseraDeviceInfo& entry = next->Table.Devices[i];
    if (entry.VirtualState != kVirtualStateVirtual) continue;
    CreateChanger(key, entry.ScsiId, std::span<const char>(entry.Description));
    std::memcpy(entry.AdapterUid, uid, sizeof entry.AdapterUid);
  }
  std::memcpy(next->BusInfo.data(), bus_info, next->BusInfo.size());
  next->HasBusInfo = true;
  WORD devices = 0;
  GetDevicesOnAdapter(key, &devices);

  // The connected port presents it: the same connection, its record shared.
  next->PortConfig = old.PortConfig;
  if (!RDCReconfigureRemoteDevicePortObject(next->PortConfig.get(), devices,
                                            next->BusInfo.data())) {
    const DWORD error = GetLastError();
    TraceLog("*** The port refused the new configuration (%d); the served one stays.",
             static_cast<int>(error));
    return error;
  }
  ServeChgemuState(next);
  unsigned removed = 0;
  for (std::uint32_t j = 0; j < UsedEntries(old); ++j) {
    if (old.Table.Devices[j].VirtualState != kVirtualStateVirtual) continue;
    bool still = false;
    for (std::uint32_t i = 0; i < n && !still; ++i) {
      still = matches.same[i] == j || matches.former[i] == j;
    }
    if (!still) ++removed;
  }
  TraceLog("*** Reloaded: %u virtual libraries kept, %u changed, %u new, %u removed.", kept,
           changed, added, removed);
  return 0;
}

}  // namespace tessera::emulation
