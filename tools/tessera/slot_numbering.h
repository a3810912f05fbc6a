// Slot numbers as an administrator reads them: the physical library's own
// element numbering as `tessera-scsi status` shows it, first storage slot 1.
// The records count slots from 0 and give each virtual library the shared
// cleaning slot as its own last slot; here a virtual library's slots are
// its own run of physical slots plus, apart, the cleaning slot, so the runs
// of one split never appear to overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config_store/device_info.h"

namespace tessera::cli {

struct PhysicalSlots {
  std::uint32_t first = 0;  // 0 with last 0: no slot of its own
  std::uint32_t last = 0;
  std::optional<std::uint32_t> cleaning;
};

// A library's cleaning slot as a physical slot number; nothing when it has
// none.
std::optional<std::uint32_t> PhysicalCleaningSlot(const TesseraDeviceInfo& library);

// A virtual library's own run and the shared cleaning slot.
PhysicalSlots VirtualLibrarySlots(const TesseraDeviceInfo& virtual_library);

// "physical slots 1-10 and the cleaning slot (physical slot 20)".
std::string PhysicalSlotsText(const PhysicalSlots& slots);

}  // namespace tessera::cli
