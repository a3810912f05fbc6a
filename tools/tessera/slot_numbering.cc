/*
 * Turns the 0-based slot fields of a device record into slot numbers from 1, and words them for
 * messages. A first slot of 0 marks an empty run, which PhysicalSlotsText relies on.
 */
#include "tools/tessera/slot_numbering.h"

namespace tessera::cli {

std::optional<std::uint32_t> PhysicalCleaningSlot(const TesseraDeviceInfo& library) {
  if (library.CleaningTapeSlot == kNoCleaningSlot) return std::nullopt;
  return library.CleaningTapeSlot + 1u;
}

PhysicalSlots VirtualLibrarySlots(const TesseraDeviceInfo& v) {
  PhysicalSlots slots;
  // CleanModeSlot is the parent's cleaning slot; CleaningTapeSlot is the
  // virtual library's own last slot standing for it.
  const bool shares = v.CleaningTapeSlot != kNoCleaningSlot && v.CleanModeSlot != kNoCleaningSlot;
  if (shares) slots.cleaning = v.CleanModeSlot + 1u;
  // NumberOfSlots counts the shared cleaning slot, so one comes off; the zero test keeps the
  // unsigned subtraction from wrapping. With StartingSlotNo 10 and 11 slots including the shared
  // one, own is 10 and the run is 11-20.
  const std::uint32_t own = v.NumberOfSlots - (shares && v.NumberOfSlots > 0 ? 1u : 0u);
  if (own != 0) {
    slots.first = v.StartingSlotNo + 1u;
    slots.last = v.StartingSlotNo + own;
  }
  return slots;
}

std::string PhysicalSlotsText(const PhysicalSlots& slots) {
  std::string text;
  if (slots.first != 0) {
    text = slots.first == slots.last
               ? "physical slot " + std::to_string(slots.first)
               : "physical slots " + std::to_string(slots.first) + "-" + std::to_string(slots.last);
  }
  if (slots.cleaning) {
    if (!text.empty()) text += " and ";
    text += "the cleaning slot (physical slot " + std::to_string(*slots.cleaning) + ")";
  }
  return text.empty() ? "no slots" : text;
}

}  // namespace tessera::cli
