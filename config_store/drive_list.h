// Drive list texts: the drive device numbers of a library in drive-element
// order, in decimal, separated by single commas, without blanks or a
// trailing comma ("3,4,7"). Used by the device sections ("ReservedDrives",
// "UnReservedDrives") and by the parent records ("ReservedDrives" under
// "ParentLibrary").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config_store/device_info.h"

namespace tessera {

// A list text is composed in 100 characters with the terminator (a longer
// one is refused, never cut).
inline constexpr std::size_t kDriveListBufferSize = 100;
inline constexpr std::size_t kMaxDriveListChars = kDriveListBufferSize - 1;
// What a read takes: 32 numbers of up to five digits with their commas.
inline constexpr std::size_t kDriveListReadBufferSize = kMaxDrives * 6 + 8;

// Cuts the next item off the comma-separated text `text`, in place: returns
// the item (the text up to the first comma, which is replaced by a
// terminator), or null when the text is empty. *last is set to 1 when the
// item runs to the end of the text, else 0.
char* NextListItem(char* text, int* last);

// Reads up to kMaxDrives items of `text` into `drives` (entry k from item
// k, as "%hu" reads it) and returns how many items were taken. An item that
// does not read as a number leaves its entry as it was and is still
// counted. An empty text is an empty list.
std::uint16_t ParseDriveList(std::string_view text, std::span<std::uint16_t, kMaxDrives> drives);

// Composes the list text of `drives`. A list that would not fit in
// kMaxDriveListChars is refused: false, and *text is empty. A drive list cut
// short would give a library fewer drives than it has.
bool FormatDriveList(std::span<const std::uint16_t> drives, std::string* text);

}  // namespace tessera
