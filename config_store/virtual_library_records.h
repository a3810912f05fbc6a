// The stored records of a library's virtual libraries: the 312-byte values
// "VirtualLibrary0" .. "VirtualLibrary<NoOfLibrariesCreated - 1>" of
// "Library%d".
//
// No operation locks. Readers skip a record that cannot be read.
#pragma once

#include <cstdint>
#include <span>

#include "config_store/device_info.h"
#include "platform/win32_types.h"

namespace tessera {

// Appends the virtual library records of "Library%d" to `records` and sets
// *count to the number appended. The caller gives room for
// "NoOfLibrariesCreated" records; no more than records.size() are read, so
// a count that grew or is damaged cannot overrun the room. A value that
// cannot be read, or is longer than 312 bytes, is skipped and traced; a
// shorter one is padded with zeros. Returns 487 when records has no
// storage, else the error of the key's open or of the count's read, else 0;
// *count is 0 on failure.
DWORD ReadVirtualLibraries(std::uint16_t n, std::span<TesseraDeviceInfo> records,
                           std::uint16_t* count);

// Sets ParentDeviceNumber of the records VirtualLibrary0 ..
// VirtualLibrary<count - 1> of "Library%d" to `parent_number`, skipping any
// that cannot be read. Returns the open's error, else the status of the last
// read or write (0 for a count of 0).
DWORD SetVirtualLibrariesParent(std::uint16_t n, std::uint16_t count, std::uint16_t parent_number);

}  // namespace tessera
