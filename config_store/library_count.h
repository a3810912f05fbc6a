// Counting the library records: the "Library%d" keys and the virtual
// library records they hold ("NoOfLibrariesCreated").
//
// No operation locks; each reads the registry as it is at the call.
#pragma once

#include <cstdint>

#include "platform/registry.h"
#include "platform/win32_types.h"

namespace tessera {

// *count := the number of consecutive "Library%d" keys from "Library0" on (a
// gap hides every key behind it). Never fails: 0 also when the tape engine
// key cannot be opened.
DWORD CountLibraries(std::uint16_t* count);

// CountLibraries for callers that must not take a failure for the end of
// the list (the save): the error of opening the tape engine key, or of a
// "Library%d" open that fails other than with ERROR_FILE_NOT_FOUND; *count
// is then the number counted before it.
DWORD CountLibrariesChecked(std::uint16_t* count);

// *total := the sum of "NoOfLibrariesCreated" over the counted libraries; a
// library whose value cannot be read adds nothing. The sum saturates at
// 0xFFFFFFFF rather than wrap. Never fails.
DWORD CountAllVirtualLibraries(std::uint32_t* total);

// *count := "NoOfLibrariesCreated" of "Library%d" (its low 16 bits), 0 when
// it cannot be read. Returns the open's or the read's error.
DWORD ReadVirtualLibraryCount(std::uint16_t n, std::uint16_t* count);

}  // namespace tessera
