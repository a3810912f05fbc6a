#include "tools/tessera/arguments.h"

#include "config_store/device_info.h"

namespace tessera::cli {

std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<PartRequest> ParsePart(std::string_view text, std::string* error) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    *error = "expected DRIVES:SLOTS, for example 4,5:10";
    return std::nullopt;
  }
  PartRequest part;
  const std::optional<std::uint32_t> slots = ParseNumber(text.substr(colon + 1), 0xFFFF);
  if (!slots) {
    *error = "the slot count must be a number from 0 to 65535";
    return std::nullopt;
  }
  part.slots = static_cast<std::uint16_t>(*slots);

  std::string_view drives = text.substr(0, colon);
  while (!drives.empty()) {
    const std::size_t comma = drives.find(',');
    const std::string_view item = drives.substr(0, comma);
    const std::optional<std::uint32_t> drive = ParseNumber(item, 0xFFFF);
    if (!drive) {
      *error = "each drive must be a device number from 0 to 65535, separated by commas";
      return std::nullopt;
    }
    if (part.drives.size() == kMaxDrives) {
      *error = "a virtual library has at most 32 drives";
      return std::nullopt;
    }
    part.drives.push_back(static_cast<std::uint16_t>(*drive));
    if (comma == std::string_view::npos) break;
    drives.remove_prefix(comma + 1);
    if (drives.empty()) {
      *error = "each drive must be a device number from 0 to 65535, separated by commas";
      return std::nullopt;
    }
  }
  return part;
}

}  // namespace tessera::cli
