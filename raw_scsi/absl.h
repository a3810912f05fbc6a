// A device address: host adapter (board), bus, SCSI id and logical unit.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::cdbxfer {

struct Absl {
  std::uint32_t board = 0;
  std::uint32_t bus = 0;
  std::uint32_t id = 0;
  std::uint32_t lun = 0;
  friend auto operator<=>(const Absl&, const Absl&) = default;
};

// "board:bus:id:lun" in decimal.
std::string FormatAbsl(const Absl& absl);
// Parses "board:bus:id:lun" (decimal, each 0..65535); nullopt otherwise.
std::optional<Absl> ParseAbsl(std::string_view text);

}  // namespace tessera::cdbxfer
