// Where tessera-scsi sends its commands. A target is named as every tool
// names a device (cli/device_address.h): B:b:T:L, the tape engine's
// DEVICEn or n, or virtual:P:T. A B:b:T:L on the virtual adapter's port is a
// virtual changer, reached through the driver's host side as a backup
// application reaches it; any other is reached through the raw SCSI library
// (a simulated library or a SCSI generic device).
//
// Each kind is one Target implementation; OpenTarget knows them all.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "raw_scsi/scsi_codes.h"

namespace tessera::tools {

enum class Direction : std::uint32_t { kOut = 0, kIn = 1, kNone = 2 };

struct ScsiResult {
  std::uint32_t result = 0;              // 0 GOOD; else nonzero, status in the low byte
  std::uint32_t transferred = 0;         // data-in bytes
  std::array<std::uint8_t, 32> sense{};  // for a failed command
  bool delivered = true;                 // false when the command never reached the device
};

class Target {
 public:
  virtual ~Target() = default;
  // The target as the user named it, for messages.
  virtual std::string Name() const = 0;
  // Sends one command; for data-in `data` receives at most data.size()
  // bytes, for data-out all of `data` is sent. The sense of a failed
  // command is fetched before returning.
  // `timeout_seconds` bounds the command where the path carries a time-out.
  virtual ScsiResult Execute(std::span<const std::uint8_t> cdb, Direction direction,
                             std::span<std::uint8_t> data, std::uint32_t timeout_seconds) = 0;
  // Why nothing answers, when that is known (e.g. no device at the address).
  virtual std::string WhyUnreachable() = 0;
};

// nullptr with *error for a name of no known kind or a malformed address.
std::unique_ptr<Target> OpenTarget(std::string_view name, std::string* error);

}  // namespace tessera::tools
