#include "tools/tessera/split_checks.h"

#include <algorithm>

#include "config_api/configuration_limits.h"
#include "tools/tessera/device_listing.h"

namespace tessera::cli {
namespace {

std::string Device(std::uint16_t n) { return "DEVICE" + std::to_string(n); }

std::string Joined(const std::vector<std::uint16_t>& numbers) {
  return partcfg::DriveListText(numbers);
}

std::string Part(std::string_view text) { return "--part " + std::string(text); }

bool HasCleaningSlot(const TesseraDeviceInfo& library) {
  return library.CleaningTapeSlot != kNoCleaningSlot;
}

// "physical slot 5" or "physical slots 5-9", from 1.
std::string SlotRun(std::uint32_t first, std::uint32_t last) {
  return first == last ? "physical slot " + std::to_string(first)
                       : "physical slots " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

// The bounds test must come first, as n is used as an index into the table. The split state is
// tested before the type, so a library that is split already is told so whatever its type says.
std::optional<std::string> LibraryRefusal(const std::vector<TesseraDeviceInfo>& devices,
                                          std::uint16_t n) {
  if (n >= devices.size()) {
    return "there is no " + Device(n) + "; the tape engine has " + std::to_string(devices.size()) +
           " devices (see 'tessera devices')";
  }
  const TesseraDeviceInfo& device = devices[n];
  if (device.VirtualState == kVirtualStateVirtual) {
    return Device(n) + " is a virtual library of " + Device(device.ParentDeviceNumber) +
           ", which is split already";
  }
  if (device.VirtualState == kVirtualStateVirtualized) {
    return Device(n) + " is split already; 'tessera unsplit " + std::to_string(n) +
           "' makes it one library again";
  }
  // Flagged libraries and tape drives are taken out ahead of the general type test below so that
  // each gets a message of its own.
  if (device.Type == kTypeFlaggedTapeLibrary) {
    return Device(n) + " is a model that the changer list flags; it cannot be split";
  }
  if (device.Type == kTypeTapeDrive) {
    return Device(n) +
           " is a tape drive, not a library; LIBRARY is the device number of a "
           "library (see 'tessera devices')";
  }
  if (device.Type != kTypeTapeLibrary) {
    return Device(n) + " is not a tape library (kind " + std::string(DeviceKind(device)) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> SlotsRefusal(const TesseraDeviceInfo& library, bool slots_answered) {
  const std::string name = Device(library.DeviceNumber);
  if (!slots_answered) {
    if (library.NotInChangerList != 0) {
      return name +
             " did not answer, and the changer list does not know its model, so its slots "
             "cannot be counted; check that the library is switched on and connected, then run "
             "the command again";
    }
    return name + " did not answer, so its slot count cannot be confirmed (the changer list says " +
           std::to_string(library.NumberOfSlots) +
           " slots) and a split could give out slots the library does not have; check that "
           "the library is switched on and connected, then run the command again";
  }
  if (HasCleaningSlot(library) && library.CleaningTapeSlot + 1u != library.NumberOfSlots) {
    return name + "'s cleaning slot is physical slot " +
           std::to_string(library.CleaningTapeSlot + 1u) + ", but its last slot is physical slot " +
           std::to_string(library.NumberOfSlots) +
           ": the virtual libraries share the cleaning slot as each one's last slot, so it must "
           "be the library's last; put the cleaning cartridge in the last slot and record that "
           "slot as the library's cleaning slot (CleaningTapeSlot of its device section)";
  }
  return std::nullopt;
}

std::uint32_t OwnSlotCount(const TesseraDeviceInfo& library) {
  return HasCleaningSlot(library) && library.NumberOfSlots > 0 ? library.NumberOfSlots - 1u
                                                               : library.NumberOfSlots;
}

std::vector<std::uint16_t> RequestedSlotCounts(const TesseraDeviceInfo& library,
                                               const std::vector<PartRequest>& parts) {
  std::vector<std::uint16_t> counts;
  for (const PartRequest& part : parts) counts.push_back(part.slots);
  if (HasCleaningSlot(library) && !counts.empty() && counts.back() < 0xFFFF) ++counts.back();
  return counts;
}

std::optional<std::string> PartsRefusal(const std::vector<TesseraDeviceInfo>& devices,
                                        const TesseraDeviceInfo& library, bool slots_answered,
                                        const std::vector<PartRequest>& parts,
                                        const std::vector<std::string_view>& part_texts) {
  // Every check of the parts below counts on the library's slot count.
  if (std::optional<std::string> refusal = SlotsRefusal(library, slots_answered)) return refusal;
  const std::vector<std::uint16_t> own(
      library.Drives, library.Drives + std::min<std::size_t>(library.NumberOfDrives, kMaxDrives));
  std::vector<std::uint16_t> given;
  std::vector<std::size_t> given_by;
  std::uint32_t slots = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PartRequest& part = parts[i];
    if (part.drives.empty()) return Part(part_texts[i]) + ": the part has no drive";
    if (part.slots == 0) {
      return Part(part_texts[i]) +
             ": the part has no slot of its own (SLOTS counts its own slots; the shared "
             "cleaning slot comes on top)";
    }
    for (const std::uint16_t drive : part.drives) {
      if (std::find(own.begin(), own.end(), drive) == own.end()) {
        return Part(part_texts[i]) + ": " + Device(drive) + " is not a drive of " +
               Device(library.DeviceNumber) + " (its drives are " + Joined(own) + ")";
      }
      if (auto at = std::find(given.begin(), given.end(), drive); at != given.end()) {
        const std::size_t other = given_by[static_cast<std::size_t>(at - given.begin())];
        return other == i
                   ? Part(part_texts[i]) + ": drive " + std::to_string(drive) + " is named twice"
                   : "drive " + std::to_string(drive) + " is given to two parts (" +
                         Part(part_texts[other]) + " and " + Part(part_texts[i]) + ")";
      }
      given.push_back(drive);
      given_by.push_back(i);
    }
    slots += part.slots;
  }

  std::vector<std::uint16_t> left;
  for (const std::uint16_t drive : own) {
    if (std::find(given.begin(), given.end(), drive) == given.end()) left.push_back(drive);
  }
  const std::uint32_t own_slots = OwnSlotCount(library);
  const std::string besides = HasCleaningSlot(library)
                                  ? " besides its cleaning slot (" +
                                        SlotRun(library.NumberOfSlots, library.NumberOfSlots) +
                                        ", shared by all parts)"
                                  : "";
  if (slots > own_slots) {
    return "the parts take " + std::to_string(slots) + " slots; " + Device(library.DeviceNumber) +
           " has " + std::to_string(own_slots) + besides;
  }
  if (!left.empty() || slots < own_slots) {
    std::string what;
    if (!left.empty()) what = (left.size() == 1 ? "drive " : "drives ") + Joined(left);
    if (slots < own_slots) {
      if (!what.empty()) what += " and ";
      what += SlotRun(slots + 1, own_slots);
    }
    return what + " of " + Device(library.DeviceNumber) +
           " would be left unassigned; the parts must give out every drive and all " +
           std::to_string(own_slots) + " slots" + besides;
  }

  // The limits, part by part, as the table grows.
  DeviceTable counts;
  // The slot count was confirmed above.
  if (library.DeviceNumber < kDeviceTableCapacity) {
    counts.SlotCountAnswered.set(library.DeviceNumber);
  }
  counts.NumberOfDevices = static_cast<std::uint32_t>(devices.size());
  for (const TesseraDeviceInfo& device : devices) {
    counts.NumberOfVirtualDevices += device.VirtualState == kVirtualStateVirtual ? 1u : 0u;
  }
  const std::vector<std::uint16_t> requested = RequestedSlotCounts(library, parts);
  std::uint16_t first_slot = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (const std::optional<std::string> refusal =
            partcfg::LimitRefusal(counts, library, parts[i].drives, first_slot, requested[i])) {
      return Part(part_texts[i]) + ": " + *refusal;
    }
    first_slot = static_cast<std::uint16_t>(first_slot + requested[i]);
    ++counts.NumberOfDevices;
    ++counts.NumberOfVirtualDevices;
  }
  return std::nullopt;
}

}  // namespace tessera::cli
