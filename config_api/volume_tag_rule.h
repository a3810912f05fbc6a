// The volume-tag rule of a virtual library in the open context
// (config_store/volume_tag_rules.h): read and set on the table, saved with
// it by PARTCFGClose.
#pragma once

#include <cstdint>
#include <string_view>

#include "config_api/setup_context.h"

namespace tessera::partcfg {

// Sets (or, with an empty `rule`, removes) the rule of the virtual library
// `device_number`. 1207 when no table is open, 1206 when the number is no
// virtual library's, 87 (ERROR_INVALID_PARAMETER) when `rule` is no rule;
// the table is then unchanged. A change marks the configuration changed.
std::uint32_t SetVolumeTagRule(PartcfgState& state, std::uint32_t device_number,
                               std::string_view rule);

// Copies the rule of the virtual library `device_number` into `text`
// (`size` bytes, terminated; empty when it has none). 1207, 1206 as above;
// 1203 without a buffer; 122 (ERROR_INSUFFICIENT_BUFFER) when it does not fit.
std::uint32_t GetVolumeTagRule(const PartcfgState& state, std::uint32_t device_number, char* text,
                               std::uint32_t size);

}  // namespace tessera::partcfg
