// Where a virtual library's volume-tag rule (volume_tag_rule.h) is kept:
// stored beside the virtual library records of "Library%d", as the REG_SZ
// value "VolumeTagRule<d>" (d: the virtual library's device number); the
// 312-byte records and every other value are unchanged by it. A virtual
// library without the value has no rule.
//
// No operation locks or keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config_store/volume_tag_rule.h"
#include "platform/win32_types.h"

namespace tessera {

// "VolumeTagRule%d"
std::string VolumeTagRuleValueName(unsigned device_number);

// Reads the rule of the virtual library `device_number` of "Library%d"
// into *rule; a missing or invalid value is no rule (empty). Returns the
// key's open error, else 0.
DWORD ReadVolumeTagRule(std::uint16_t n, std::uint16_t device_number, std::string* rule);

// Writes the rule of the virtual library `device_number` into "Library%d";
// an empty rule writes nothing.
DWORD WriteVolumeTagRule(std::uint16_t n, std::uint16_t device_number, std::string_view rule);

}  // namespace tessera
