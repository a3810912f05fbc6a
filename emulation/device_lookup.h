// The lookups of the request path: from a request's UBSL to its virtual
// library and the physical library behind it.
//
// They scan entries 0 to NumberOfDevices - 1 of the state's table (never past
// its capacity) and read only fields that the start-up fixed, so they take no
// lock; FindVirtualLibraryByParent copies the whole record, element map
// included, so its caller holds the physical library's Lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "config_store/device_info.h"
#include "emulation/emulator_state.h"
#include "emulation/physical_changer.h"

namespace tessera::emulation {

// A virtual library's address as a request gives it: the adapter's UID and
// the request's PathId, TargetId and Lun.
struct UbslKey {
  std::string_view Uid;
  std::uint16_t PathId = 0;
  std::uint16_t TargetId = 0;
  std::uint16_t Lun = 0;
};

// Finds the virtual library at `key`: the first entry with VirtualState 1,
// the key's bus, SCSI id and LUN, and an AdapterUid equal to the key's UID
// without regard to case. 0 and *index set, or 1 (*index untouched).
std::uint32_t CHGEMUGetCorrectTesseraDeviceNumber(const EmulatorState& state, const UbslKey& key,
                                                  std::uint32_t* index);

// Finds the virtual library at `key` and its parent entry. 0 with the
// parent's ABSL and index, or 1 (outputs untouched) when there is no virtual
// library or its ParentDeviceNumber names no entry of the table.
std::uint32_t FindParentLibrary(const EmulatorState& state, const UbslKey& key, Absl* absl,
                                std::uint32_t* index);

// Copies the first virtual library of `parent` at bus, SCSI id and LUN (UID
// not compared) into *record. 0, or 1 (*record untouched).
std::uint32_t FindVirtualLibraryByParent(const EmulatorState& state, std::uint16_t parent,
                                         std::uint16_t bus, std::uint16_t scsi_id,
                                         std::uint16_t lun, TesseraDeviceInfo* record);

// Number of table entries the lookups may read.
std::uint32_t UsedEntries(const EmulatorState& state);

}  // namespace tessera::emulation
