// Fixed-format sense data (18 bytes) that the emulation makes itself, and the
// codes it uses.
#pragma once

#include <array>
#include <cstdint>

namespace tessera::emulation {

inline constexpr std::uint8_t kStatusGood = 0;
inline constexpr std::uint8_t kStatusCheckCondition = 2;
// The changer cannot take the command now (its queue is full); the host may
// send it again later.
inline constexpr std::uint8_t kStatusBusy = 8;

inline constexpr std::uint8_t kSenseKeyNotReady = 2;
inline constexpr std::uint8_t kSenseKeyIllegalRequest = 5;
inline constexpr std::uint8_t kSenseKeyHardwareError = 4;
inline constexpr std::uint8_t kSenseKeyUnitAttention = 6;
inline constexpr std::uint8_t kSenseKeyAbortedCommand = 0x0B;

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
// HARDWARE ERROR, INTERNAL TARGET FAILURE (4/0x44/0x00): the library's
// element status left out elements its own element map has, so the answer
// would be incomplete.
inline FixedSense IncompleteElementStatusSense() {
  return MakeFixedSense(kSenseKeyHardwareError, 0x44, 0x00);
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

// ILLEGAL REQUEST, MEDIUM DESTINATION ELEMENT FULL (5/0x3B/0x0D).
inline FixedSense DestinationFullSense() {
  return MakeFixedSense(kSenseKeyIllegalRequest, 0x3B, 0x0D);
}
// ILLEGAL REQUEST, MEDIUM SOURCE ELEMENT EMPTY (5/0x3B/0x0E).
inline FixedSense SourceEmptySense() { return MakeFixedSense(kSenseKeyIllegalRequest, 0x3B, 0x0E); }
// ILLEGAL REQUEST, LOGICAL UNIT NOT SUPPORTED (5/0x25/0x00).
inline FixedSense LunNotSupportedSense() {
  return MakeFixedSense(kSenseKeyIllegalRequest, 0x25, 0x00);
}
// ILLEGAL REQUEST, INVALID FIELD IN PARAMETER LIST (5/0x26/0x00).
inline FixedSense InvalidFieldInParametersSense() {
  return MakeFixedSense(kSenseKeyIllegalRequest, 0x26, 0x00);
}
// UNIT ATTENTION, POWER ON, RESET, OR BUS DEVICE RESET OCCURRED (6/0x29/0x00).
inline FixedSense PowerOnResetSense() { return MakeFixedSense(kSenseKeyUnitAttention, 0x29, 0x00); }
// UNIT ATTENTION, NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED (6/0x28/0x00).
inline FixedSense MediumMayHaveChangedSense() {
  return MakeFixedSense(kSenseKeyUnitAttention, 0x28, 0x00);
}
// ABORTED COMMAND, no additional sense (0x0B/0x00/0x00): a command not
// started because its host stopped waiting.
inline FixedSense AbortedCommandSense() { return MakeFixedSense(kSenseKeyAbortedCommand, 0, 0); }
// NOT READY, LOGICAL UNIT NOT READY, OPERATION IN PROGRESS (2/0x04/0x07): a
// command that waited, until its host's time-out was near, for something
// another operation holds (the shared cleaning cartridge in another drive,
// the virtual library's earlier commands) and was not carried out. A host
// may send it again; nothing of it is done later.
inline FixedSense OperationInProgressSense() {
  return MakeFixedSense(kSenseKeyNotReady, 0x04, 0x07);
}
// NO SENSE.
inline FixedSense NoSense() { return MakeFixedSense(0, 0, 0); }

}  // namespace tessera::emulation
