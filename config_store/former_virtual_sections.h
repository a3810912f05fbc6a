// The device sections the stored configuration gives to virtual libraries,
// and what the save does with those the table no longer holds as virtual
// libraries.
//
// Physical devices keep their device numbers: a section that served a
// virtual library is deleted when it lies at or above the table's count, and
// becomes an unused placeholder (type 0x8000, ignored by every reader) when
// a device of the table lies above it, so that the sections stay
// consecutive. Sections that no stored virtual library owns are never
// deleted by the save, but for unused sections at the end of the table,
// which go with the table's unused entries there.
//
// Run inside the save's transaction, on the saving thread.
#pragma once

#include <cstdint>
#include <vector>

#include "config_store/device_info.h"
#include "config_store/unused_entry.h"
#include "platform/win32_types.h"

namespace tessera {

// A stored virtual library: its device number and the address its section
// was written with.
struct StoredVirtualSection {
  std::uint16_t DeviceNumber;
  std::uint16_t Board, Bus, ScsiId, Lun;
};

// Sets *sections to every stored "VirtualLibrary%d" record of every library
// key, in key order. 0, or the error of counting the library keys (a save
// must not go on without knowing them). Records that cannot be read are
// left out.
DWORD StoredVirtualSections(std::vector<StoredVirtualSection>* sections);

// True when the table entry for `d` is a virtual library the save writes.
bool TableHoldsVirtualLibrary(const DeviceTable& table, std::uint16_t d);

// For each of `former` that the table no longer holds as a virtual library
// and whose section still has the address the virtual library was written
// with (another device in its place is left alone): deletes the section, and
// writes a placeholder in its place when it lies below the table's count.
// Then deletes the unused sections at and above the table's count, from the
// last section down while each is unused. 0 or the first registry error.
DWORD ReleaseFormerVirtualSections(const DeviceTable& table,
                                   const std::vector<StoredVirtualSection>& former);

}  // namespace tessera
