// SCSI numbers shared by the raw library, the simulated library and the
// command-line client: operation codes, status bytes, the sense codes this
// project produces, fixed-format sense data and big-endian field access.
//
// Header-only and free of state; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tessera::scsi {

// Operation codes (SPC-3, SMC-3).
inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kInitializeElementStatus = 0x07;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kModeSelect6 = 0x15;
inline constexpr std::uint8_t kModeSense6 = 0x1A;
inline constexpr std::uint8_t kReadBuffer = 0x3C;
inline constexpr std::uint8_t kLogSense = 0x4D;
inline constexpr std::uint8_t kMoveMedium = 0xA5;
inline constexpr std::uint8_t kReadElementStatus = 0xB8;
inline constexpr std::uint8_t kPreventAllowMediumRemoval = 0x1E;
inline constexpr std::uint8_t kPositionToElement = 0x2B;
inline constexpr std::uint8_t kModeSense10 = 0x5A;
inline constexpr std::uint8_t kExchangeMedium = 0xA6;
// Vendor-specific group, 10 bytes, as medium changers define it.
inline constexpr std::uint8_t kInitializeElementStatusWithRange = 0xE7;
// The simulated library's own (vendor-specific): an operator's station cycle.
inline constexpr std::uint8_t kSimulatedStationCycle = 0xC1;

// Status byte.
inline constexpr std::uint8_t kGood = 0x00;
inline constexpr std::uint8_t kCheckCondition = 0x02;
inline constexpr std::uint8_t kBusy = 0x08;

// Sense keys.
inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kHardwareError = 0x4;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kUnitAttention = 0x6;

// A sense key with its additional sense code and qualifier.
struct SenseCode {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  friend bool operator==(const SenseCode&, const SenseCode&) = default;
};

inline constexpr SenseCode kSenseBecomingReady{kNotReady, 0x04, 0x01};
inline constexpr SenseCode kSenseMechanicalPositioning{kHardwareError, 0x15, 0x01};
inline constexpr SenseCode kSenseInternalTargetFailure{kHardwareError, 0x44, 0x00};
inline constexpr SenseCode kSenseLoadEjectFailed{kHardwareError, 0x53, 0x00};
inline constexpr SenseCode kSenseParameterListLength{kIllegalRequest, 0x1A, 0x00};
inline constexpr SenseCode kSenseInvalidOpcode{kIllegalRequest, 0x20, 0x00};
inline constexpr SenseCode kSenseInvalidElementAddress{kIllegalRequest, 0x21, 0x01};
inline constexpr SenseCode kSenseInvalidFieldInCdb{kIllegalRequest, 0x24, 0x00};
inline constexpr SenseCode kSenseLunNotSupported{kIllegalRequest, 0x25, 0x00};
inline constexpr SenseCode kSenseInvalidFieldInParameters{kIllegalRequest, 0x26, 0x00};
inline constexpr SenseCode kSenseSavingNotSupported{kIllegalRequest, 0x39, 0x00};
inline constexpr SenseCode kSenseDestinationFull{kIllegalRequest, 0x3B, 0x0D};
inline constexpr SenseCode kSenseSourceEmpty{kIllegalRequest, 0x3B, 0x0E};
inline constexpr SenseCode kSenseMediumMayHaveChanged{kUnitAttention, 0x28, 0x00};
inline constexpr SenseCode kSenseImportExportAccessed{kUnitAttention, 0x28, 0x01};
inline constexpr SenseCode kSensePowerOnReset{kUnitAttention, 0x29, 0x00};

// Where an ILLEGAL REQUEST points: a byte (and optionally a bit) of the CDB
// or of the parameter list, reported as sense-key specific data.
struct FieldPointer {
  bool in_cdb = true;
  std::uint16_t byte = 0;
  std::optional<std::uint8_t> bit;
};

inline constexpr std::size_t kFixedSenseLength = 18;
using FixedSense = std::array<std::uint8_t, kFixedSenseLength>;

// Fixed-format sense data (response code 0x70, current error) with an
// additional length of 10 and, when given, the field pointer.
inline FixedSense MakeFixedSense(SenseCode code, std::optional<FieldPointer> field = {}) {
  FixedSense s{};
  s[0] = 0x70;
  s[2] = code.key & 0x0F;
  s[7] = kFixedSenseLength - 8;
  s[12] = code.asc;
  s[13] = code.ascq;
  if (field) {
    s[15] = 0x80 | (field->in_cdb ? 0x40 : 0x00);
    if (field->bit) s[15] |= 0x08 | (*field->bit & 0x07);
    s[16] = static_cast<std::uint8_t>(field->byte >> 8);
    s[17] = static_cast<std::uint8_t>(field->byte);
  }
  return s;
}

// Sense key, ASC and ASCQ of fixed-format sense data; zeros when too short.
inline SenseCode SenseCodeOf(std::span<const std::uint8_t> sense) {
  if (sense.size() < 14) return {};
  return {static_cast<std::uint8_t>(sense[2] & 0x0F), sense[12], sense[13]};
}

// Big-endian fields. The caller guarantees the bytes exist.
inline std::uint16_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | Be24(p + 1);
}
inline void PutBe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  PutBe16(p + 1, v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  PutBe24(p + 1, v);
}

// The CDB length of an operation code's group (6, 10, 12 or 16), 0 for the
// reserved and vendor-specific groups.
inline std::size_t CdbLengthOfGroup(std::uint8_t opcode) {
  if (opcode == kInitializeElementStatusWithRange || opcode == kSimulatedStationCycle) return 10;
  switch (opcode >> 5) {
    case 0:
      return 6;
    case 1:
    case 2:
      return 10;
    case 4:
      return 16;
    case 5:
      return 12;
    default:
      return 0;
  }
}

}  // namespace tessera::scsi
