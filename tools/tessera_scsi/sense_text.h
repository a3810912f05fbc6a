// Sense data in words, for messages: "5/3B/0E ILLEGAL REQUEST, MEDIUM SOURCE
// ELEMENT EMPTY".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tessera::tools {

std::string DescribeSense(std::span<const std::uint8_t> sense);
// "GOOD", "CHECK CONDITION", "BUSY", ... for a status byte.
std::string StatusName(std::uint8_t status);

}  // namespace tessera::tools
