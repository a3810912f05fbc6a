/*
 * Linear scans over the device table that turn a request's address into a virtual library and its
 * physical parent. The two lookups by UBSL share one silent scan and add their own traces; the
 * lookup by parent compares the parent number in place of the UID. Outputs are written only on a
 * match, so callers must test the return value before reading them.
 */
#include "emulation/device_lookup.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "config_store/trace_log.h"
#include "emulation/pass_through_request.h"
#include "platform/text.h"

namespace tessera::emulation {
namespace {

// A UID may fill all 32 bytes with no terminator, so the length is bounded by the array before the
// comparison.
bool SameUid(const char (&stored)[32], std::string_view uid) {
  const std::string_view mine(stored, BoundedLength(stored, sizeof(stored)));
  return platform::EqualsIgnoringCase(mine, uid);
}

bool IsVirtualAt(const TesseraDeviceInfo& d, std::uint16_t bus, std::uint16_t id,
                 std::uint16_t lun) {
  return d.VirtualState == kVirtualStateVirtual && d.Bus == bus && d.ScsiId == id && d.Lun == lun;
}

// The scan without its traces, shared by the two lookups by UBSL.
bool FindVirtual(const EmulatorState& state, const UbslKey& key, std::uint32_t* index) {
  const std::uint32_t n = UsedEntries(state);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TesseraDeviceInfo& d = state.Table.Devices[i];
    if (IsVirtualAt(d, key.PathId, key.TargetId, key.Lun) && SameUid(d.AdapterUid, key.Uid)) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint32_t UsedEntries(const EmulatorState& state) {
  // A missing table counts as empty, so the scans end at once without touching Devices.
  if (!state.Table.Devices) return 0;
  return std::min<std::uint32_t>(state.Table.NumberOfDevices, kDeviceTableCapacity);
}

std::uint32_t CHGEMUGetCorrectTesseraDeviceNumber(const EmulatorState& state, const UbslKey& key,
                                                  std::uint32_t* index) {
  // The key's UID is a view that need not end in a NUL, so %s gets a terminated copy.
  const std::string uid(key.Uid);
  TraceLog("*** Searching for UBSL[ %s %d %d %d ]'s TesseraDeviceInfo", uid.c_str(), key.PathId,
           key.TargetId, key.Lun);
  if (FindVirtual(state, key, index)) {
    TraceLog("*** Found Device No %d ", static_cast<int>(*index));
    return 0;
  }
  TraceLog("*** Matching Device not found.");
  return 1;
}

std::uint32_t FindParentLibrary(const EmulatorState& state, const UbslKey& key, Absl* absl,
                                std::uint32_t* index) {
  const std::string uid(key.Uid);
  TraceLog("*** Searching for Parent of Library at UBSL[ %s %d %d %d ]", uid.c_str(), key.PathId,
           key.TargetId, key.Lun);
  std::uint32_t vl = 0;
  if (FindVirtual(state, key, &vl)) {
    const std::uint32_t parent = state.Table.Devices[vl].ParentDeviceNumber;
    // ParentDeviceNumber serves as a table index here, so it must be below the used count: with 4
    // entries, 3 is accepted and 4 is reported as not found.
    if (parent < UsedEntries(state)) {
      const TesseraDeviceInfo& p = state.Table.Devices[parent];
      *absl = Absl{p.Board, p.Bus, p.ScsiId, p.Lun};
      *index = parent;
      TraceLog("*** Found Parent. ABSL [ %d %d %d %d ], Device No %d ", p.Board, p.Bus, p.ScsiId,
               p.Lun, static_cast<int>(parent));
      return 0;
    }
  }
  TraceLog("*** Matching Parent library not found.");
  return 1;
}

std::uint32_t FindVirtualLibraryByParent(const EmulatorState& state, std::uint16_t parent,
                                         std::uint16_t bus, std::uint16_t scsi_id,
                                         std::uint16_t lun, TesseraDeviceInfo* record) {
  TraceLog("*** Getting device info based on the parent device no %d", parent);
  const std::uint32_t n = UsedEntries(state);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TesseraDeviceInfo& d = state.Table.Devices[i];
    // Here the parent number is compared, not used as an index. The element commands pass the
    // parent's DeviceNumber, so that must equal the parent's table index for both lookups to
    // agree.
    if (d.ParentDeviceNumber == parent && IsVirtualAt(d, bus, scsi_id, lun)) {
      TraceLog("*** VL found. device number %d", d.DeviceNumber);
      *record = d;
      return 0;
    }
  }
  TraceLog("*** Could not find matching device from parent device number");
  return 1;
}

}  // namespace tessera::emulation
