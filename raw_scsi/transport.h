// One SCSI command as the raw library hands it to a backend, and what came
// back. Internal to the raw library.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "raw_scsi/cdbxfer.h"
#include "raw_scsi/scsi_codes.h"
#include "raw_scsi/wire.h"

namespace tessera::cdbxfer {

// The result of a command that did not reach the device, or that the library
// refused before sending: CHECK CONDITION in the low byte, marked by 0x100.
inline constexpr std::uint32_t kNotDelivered = 0x100 | scsi::kCheckCondition;

using Sense = std::array<std::uint8_t, kRawSenseLength>;

struct Command {
  std::span<const std::uint8_t> cdb;
  scsi_wire::Direction direction = scsi_wire::Direction::kNone;
  std::span<std::uint8_t> data_in;         // capacity for kIn
  std::span<const std::uint8_t> data_out;  // bytes for kOut
  std::uint32_t timeout_seconds = 60;
};

struct Outcome {
  std::uint32_t result = 0;       // 0 GOOD, a status byte, or kNotDelivered
  std::uint32_t transferred = 0;  // data-in bytes written
  bool has_sense = false;         // `sense` holds sense to report for this command
  Sense sense{};
  std::string error;  // why a command was not delivered, for diagnostics
};

// Sense that the library makes itself (fixed format, padded with zeros).
Sense LocalSense(scsi::SenseCode code);

// An outcome for a command that never reached the device.
Outcome NotDelivered(std::string why, scsi::SenseCode code = scsi::kSenseInternalTargetFailure);

// How long to wait for a command's answer: its timeout at the platform's time
// scale, but never less than 10 s, so that a loaded machine running at a
// small scale does not turn a slow answer into a lost one.
std::chrono::nanoseconds AnswerWait(std::uint32_t timeout_seconds);

}  // namespace tessera::cdbxfer
