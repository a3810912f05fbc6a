// The limits of a split, in one place. A virtual library beyond any of them
// could be created and saved but never presented or stored whole, or would
// hand out slots the library may not have, so it is refused before anything
// changes.
//
// | limit                         | value     | why                                          |
// |-------------------------------|-----------|----------------------------------------------|
// | virtual libraries, all splits | 12        | the virtual adapter describes at most 12     |
// | device sections               | 255       | the tape engine counts at most 255 sections  |
// | drive list text               | 99        | "ReservedDrives" is read into 100 characters |
// | own slots of a part           | >= 1      | a part of only the shared cleaning slot      |
// | slot count of the library     | its own   | the changer list's count, which a library    |
// |                               | answer    | that did not answer leaves, may be too many  |
//
// The library's answer is its element address assignment page, read by the
// load (DeviceTable::SlotCountAnswered); a library that answers with fewer
// slots than are asked for is refused earlier, by the slots it has
// (kResultTooManySlots).
//
// Keeps no state; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config_store/device_info.h"

namespace tessera::partcfg {

inline constexpr std::uint32_t kMaxVirtualLibraries = 12;
inline constexpr std::uint32_t kMaxDeviceSectionCount = 255;
inline constexpr std::size_t kMaxDriveListText = 99;

// Result of a creation refused by a limit (beside the codes of
// result_codes.h); the trace and LimitRefusal name the limit.
inline constexpr std::uint32_t kResultLimitReached = 1216;

// The text "4,5,6" of a drive list as the device section stores it.
std::string DriveListText(std::span<const std::uint16_t> drives);

// Why `library` cannot be split by the slot count the table has for it:
// the library did not answer, so the count is only the changer list's (or
// none, for a model the list does not know).
// Nothing when the count is the library's own answer.
std::optional<std::string> SlotCountRefusal(const DeviceTable& table,
                                            const TesseraDeviceInfo& library);

// Why one more virtual library with these drives, taking `slots` slots from
// `first_slot` (counted from 0) of `library`, is beyond a limit; nothing when
// it is within all of them. `table` is the context's table before the
// creation. SlotCountRefusal comes first.
std::optional<std::string> LimitRefusal(const DeviceTable& table, const TesseraDeviceInfo& library,
                                        std::span<const std::uint16_t> drives,
                                        std::uint16_t first_slot, std::uint16_t slots);

}  // namespace tessera::partcfg
