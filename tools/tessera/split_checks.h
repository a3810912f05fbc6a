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

// Why these parts (their texts as typed, for the messages) cannot split the
// library; nothing when they give out each of its drives once and all its
// slots, and stay within the limits. `slots_answered` says whether the
// library's slot count is its own answer (PARTCFGGetSlotCountAnswered); a
// count that is only the changer list's is refused before the parts.
std::optional<std::string> PartsRefusal(const std::vector<TesseraDeviceInfo>& devices,
                                        const TesseraDeviceInfo& library, bool slots_answered,
                                        const std::vector<PartRequest>& parts,
                                        const std::vector<std::string_view>& part_texts);

}  // namespace tessera::cli
