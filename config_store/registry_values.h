// Reading registry values into bounded buffers, as the store's callers
// with fixed-size buffers read them.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"
#include "platform/win32_types.h"

namespace tessera {

// Reads value `name` of `key` with a capacity of `capacity` bytes, as a
// caller with a buffer of that size would. On success *text holds the
// stored text up to its first terminator (a text stored without one is
// taken whole). A stored value longer than the capacity gives
// ERROR_MORE_DATA. On failure *text is empty.
DWORD ReadStringValue(const reg::RegKey& key, std::string_view name, DWORD capacity,
                      std::string* text);

// Reads a value with a capacity of 4 bytes into *value (a shorter value
// fills its low bytes). *value is 0 on failure.
DWORD ReadDwordValue(const reg::RegKey& key, std::string_view name, DWORD* value);

// True when `a` and `b` are the same text without regard to ASCII case.
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tessera
