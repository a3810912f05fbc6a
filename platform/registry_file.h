// Internal to the registry: the file SaveKey writes and RestoreKey reads.
//
// Layout, integers little-endian:
//   offset 0   8 bytes  magic "TSRHIVE\0"
//          8   u32      format version (1)
//         12   u32      reserved, 0
//         16   u64      length of the tree that follows
//         24   tree     one key record (the saved key; its name is empty)
//   end - 4    u32      CRC-32 (IEEE) of every byte before it
// Key record: u32 name length, name, u32 value count, values, u32 subkey
// count, subkey records. Value: u32 name length, name, u32 type, u32 data
// length, data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::reg::internal {

struct HiveValue {
  std::string name;
  DWORD type = 0;
  std::vector<std::uint8_t> data;
};

struct HiveKey {
  std::string name;
  std::vector<HiveValue> values;
  std::vector<HiveKey> subkeys;
};

std::vector<std::uint8_t> EncodeHive(const HiveKey& root);

// ERROR_SUCCESS and *root filled, or ERROR_NOT_REGISTRY_FILE for anything
// that is not a whole, intact file of this format: wrong magic or version,
// wrong length, bad checksum, a record running past the end, bytes left
// over, an empty or over-long key name, a "\" in a key name, two subkeys or
// two values whose names differ only in case, a tree deeper than 512 levels.
DWORD DecodeHive(std::span<const std::uint8_t> file, HiveKey* root);

}  // namespace tessera::reg::internal
