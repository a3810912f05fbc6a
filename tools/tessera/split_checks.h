// What `tessera split` checks before it asks the configuration API for the
// virtual libraries, so that a refusal says what is wrong with the input in
// the administrator's terms (device numbers, physical slots from 1) instead
// of a bare result code. The configuration API still checks everything
// itself; these checks only word it.
//
// Keeps no state; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/device_info.h"
#include "tools/tessera/arguments.h"

namespace tessera::cli {

// Why the device `library_number` of `devices` (the table in device number
// order) cannot be split at all; nothing when it can.
std::optional<std::string> LibraryRefusal(const std::vector<TesseraDeviceInfo>& devices,
                                          std::uint16_t library_number);

// Why the library's slots cannot be given out at all: its count is not its
// own answer (`slots_answered`, PARTCFGGetSlotCountAnswered) but only the
// changer list's, or nothing when the list does not know the model; or its
// cleaning slot is not its last slot (the one every virtual library shares).
// Nothing when the slots can be split.
std::optional<std::string> SlotsRefusal(const TesseraDeviceInfo& library, bool slots_answered);

// The library's slots besides its cleaning slot: those the parts' SLOTS
// give out. (The cleaning slot is the last one; SlotsRefusal.)
std::uint32_t OwnSlotCount(const TesseraDeviceInfo& library);

// The slot count of each part as the configuration API takes it: the run
// that ends at the library's last slot holds the cleaning slot too, so the
// last part's count includes it; the API then gives every other part the
// cleaning slot as its last slot.
std::vector<std::uint16_t> RequestedSlotCounts(const TesseraDeviceInfo& library,
                                               const std::vector<PartRequest>& parts);

// Why these parts (their texts as typed, for the messages) cannot split the
// library; nothing when they give out each of its drives once and all its
// own slots (SLOTS counts a part's own slots, never the shared cleaning
// slot), and stay within the limits. SlotsRefusal comes first.
std::optional<std::string> PartsRefusal(const std::vector<TesseraDeviceInfo>& devices,
                                        const TesseraDeviceInfo& library, bool slots_answered,
                                        const std::vector<PartRequest>& parts,
                                        const std::vector<std::string_view>& part_texts);

}  // namespace tessera::cli
