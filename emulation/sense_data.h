// Fixed-format sense data (18 bytes) that the emulation makes itself, and the
// codes it uses.
#pragma once

#include <array>
#include <cstdint>

namespace tessera::emulation {

inline constexpr std::uint8_t kStatusGood = 0;
inline constexpr std::uint8_t kStatusCheckCondition = 2;

inline constexpr std::uint8_t kSenseKeyIllegalRequest = 5;
inline constexpr std::uint8_t kSenseKeyHardwareError = 4;

inline constexpr std::size_t kFixedSenseSize = 18;
using FixedSense = std::array<std::uint8_t, kFixedSenseSize>;

// Current error, fixed format (response code 0x70), additional sense length
// 10, the given key and additional sense code and qualifier, all else zero.
FixedSense MakeFixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

// HARDWARE ERROR, MECHANICAL POSITIONING ERROR (4/0x15/0x01): what a command
// gets when its library is missing or the emulation refuses the move.
inline FixedSense HardwareErrorSense() {
  return MakeFixedSense(kSenseKeyHardwareError, 0x15, 0x01);
}
// ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE (5/0x20/0x00).
inline FixedSense InvalidOperationCodeSense() {
  return MakeFixedSense(kSenseKeyIllegalRequest, 0x20, 0x00);
}
// ILLEGAL REQUEST, INVALID FIELD IN CDB (5/0x24/0x00).
inline FixedSense InvalidFieldInCdbSense() {
  return MakeFixedSense(kSenseKeyIllegalRequest, 0x24, 0x00);
}
// ILLEGAL REQUEST, INVALID ELEMENT ADDRESS (5/0x21/0x01).
inline FixedSense InvalidElementAddressSense() {
  return MakeFixedSense(kSenseKeyIllegalRequest, 0x21, 0x01);
}

}  // namespace tessera::emulation
