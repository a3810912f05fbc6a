// The keys of the library records: the tape engine key, "Library%d" beside
// the device sections, and its "ParentLibrary" subkey.
//
// Every operation returns 0 or the registry's error and traces a failure.
// On failure the out-key is invalid. Keys are RAII handles and close
// themselves; the Close operations close early. No operation locks.
#pragma once

#include <cstdint>

#include "platform/registry.h"
#include "platform/win32_types.h"

namespace tessera {

// Creates or opens the tape engine key.
DWORD OpenTapeEngineKey(reg::RegKey* key);
void CloseTapeEngineKey(reg::RegKey* key);

// Opens "Library%d"; never creates it.
DWORD OpenLibraryKey(std::uint16_t n, reg::RegKey* key);
// Creates or opens "Library%d".
DWORD CreateLibraryKey(std::uint16_t n, reg::RegKey* key);
void CloseLibraryKey(reg::RegKey* key);

// Opens "Library%d\ParentLibrary"; never creates it.
DWORD OpenParentLibraryKey(std::uint16_t n, reg::RegKey* key);
void CloseParentLibraryKey(reg::RegKey* key);

}  // namespace tessera
