/*
 * Reads numbers and DRIVES:SLOTS parts from command-line text. ParsePart splits at the single
 * colon, reads the slot count, then hands the drive list item by item to AppendDriveItem, which
 * fills the part's vector. The first bad piece ends the work with a sentence in *error and no
 * result.
 */
#include "tools/tessera/arguments.h"

#include "config_store/device_info.h"

namespace tessera::cli {

std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max) {
  // Ten digits hold any 32-bit number and can't overflow the 64-bit sum, so the range check can
  // wait until the end. Longer text is refused even when it is only padded with zeros.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

namespace {

// One item of a drive list: a device number, or a range FIRST-LAST of them.
bool AppendDriveItem(std::string_view item, std::vector<std::uint16_t>* drives,
                     std::string* error) {
  const std::size_t dash = item.find('-');
  // Without a dash, substr takes the whole item; "-5" leaves the first number empty and is
  // refused.
  const std::optional<std::uint32_t> first = ParseNumber(item.substr(0, dash), 0xFFFF);
  const std::optional<std::uint32_t> last =
      dash == std::string_view::npos ? first : ParseNumber(item.substr(dash + 1), 0xFFFF);
  if (!first || !last) {
    *error =
        "each drive must be a device number from 0 to 65535 or a range such as 6-13, "
        "separated by commas; '" +
        std::string(item) + "' is neither";
    return false;
  }
  if (*last < *first) {
    *error = "the range '" + std::string(item) + "' runs backwards";
    return false;
  }
  // Checked before anything is added, so a huge range never fills the list; 6-13 counts as 8
  // drives.
  if (drives->size() + (*last - *first + 1) > kMaxDrives) {
    *error = "a virtual library has at most 32 drives";
    return false;
  }
  for (std::uint32_t d = *first; d <= *last; ++d) drives->push_back(static_cast<std::uint16_t>(d));
  return true;
}

}  // namespace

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
  // An empty list, as in ":10", skips the loop and gives a part without drives.
  while (!drives.empty()) {
    const std::size_t comma = drives.find(',');
    const std::string_view item = drives.substr(0, comma);
    if (!AppendDriveItem(item, &part.drives, error)) return std::nullopt;
    if (comma == std::string_view::npos) break;
    drives.remove_prefix(comma + 1);
    // Catches a comma at the end, as in "4,:10", which the loop condition would otherwise let
    // pass.
    if (drives.empty()) {
      *error = "each drive must be a device number from 0 to 65535, separated by commas";
      return std::nullopt;
    }
  }
  return part;
}

}  // namespace tessera::cli
