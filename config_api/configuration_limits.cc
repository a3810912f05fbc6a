/*
 * Decides whether one more virtual library may be created and puts the reason into words when it
 * may not. LimitRefusal runs its checks in a fixed order, beginning with SlotCountRefusal, and
 * returns the first refusal; an empty result means no objection.
 */
#include "config_api/configuration_limits.h"

namespace tessera::partcfg {

std::string DriveListText(std::span<const std::uint16_t> drives) {
  std::string text;
  for (std::size_t k = 0; k < drives.size(); ++k) {
    if (k != 0) text += ',';
    text += std::to_string(drives[k]);
  }
  return text;
}

std::optional<std::string> SlotCountRefusal(const DeviceTable& table,
                                            const TesseraDeviceInfo& library) {
  // The bound comes first because the device number indexes the array; a number outside the table
  // counts as not answered.
  if (library.DeviceNumber < kDeviceTableCapacity &&
      table.SlotCountAnswered[library.DeviceNumber]) {
    return std::nullopt;
  }
  if (library.NotInChangerList != 0) {
    return "library " + std::to_string(library.DeviceNumber) +
           " did not answer, and the changer list does not know its model, so its slot count "
           "is unknown";
  }
  return "library " + std::to_string(library.DeviceNumber) +
         " did not answer, so its slot count cannot be confirmed (the changer list says " +
         std::to_string(library.NumberOfSlots) + ")";
}

std::optional<std::string> LimitRefusal(const DeviceTable& table, const TesseraDeviceInfo& library,
                                        std::span<const std::uint16_t> drives,
                                        std::uint16_t first_slot, std::uint16_t slots) {
  // Slots the library may not have would be handed out as its own.
  if (std::optional<std::string> refusal = SlotCountRefusal(table, library)) return refusal;
  // The new library is not in the table yet, so 11 existing ones still pass and 12 are refused.
  if (table.NumberOfVirtualDevices >= kMaxVirtualLibraries) {
    return "the virtual adapter presents at most " + std::to_string(kMaxVirtualLibraries) +
           " virtual libraries, and " + std::to_string(table.NumberOfVirtualDevices) +
           " exist already";
  }
  if (table.NumberOfDevices >= kMaxDeviceSectionCount) {
    return "the tape engine keeps at most " + std::to_string(kMaxDeviceSectionCount) +
           " device sections, and all are in use";
  }
  // The length counts commas: 33 two-digit drives make 98 characters and pass, 34 make 101 and are
  // refused.
  if (const std::string text = DriveListText(drives); text.size() > kMaxDriveListText) {
    return "the drive list \"" + text + "\" has " + std::to_string(text.size()) +
           " characters; a device section stores at most " + std::to_string(kMaxDriveListText);
  }
  // The library's cleaning slot is its last slot and shared by all parts: a
  // run of nothing else gives the part no slot of its own.
  if (library.CleaningTapeSlot != kNoCleaningSlot && slots == 1 &&
      first_slot == library.CleaningTapeSlot) {
    // Slots count from 0 in the code and from 1 in the message. A run of two slots that includes
    // the cleaning slot passes.
    return "the part would hold only the shared cleaning slot (physical slot " +
           std::to_string(library.CleaningTapeSlot + 1) + ")";
  }
  return std::nullopt;
}

}  // namespace tessera::partcfg
