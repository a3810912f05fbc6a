// Parsing the arguments of the `tessera` command: device numbers and the
// DRIVES:SLOTS form of one virtual library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::cli {

// One virtual library of a split: the device numbers of its drives and its
// number of slots; its volume-tag rule (--tags), empty for none.
struct PartRequest {
  std::vector<std::uint16_t> drives;
  std::uint16_t slots = 0;
  std::string tags;
};

// A decimal number from 0 to `max`, digits only. Nothing on any other text.
std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max);

// "4,5:10": drives 4 and 5, 10 slots; "6-13:20": drives 6 to 13, 20 slots. The drive list may be
// empty (":10") and the slot count 0, so that the configuration API refuses them with its own
// result; at most 32 drives. On failure returns nothing and sets *error to a sentence that says
// what is wrong.
std::optional<PartRequest> ParsePart(std::string_view text, std::string* error);

}  // namespace tessera::cli
