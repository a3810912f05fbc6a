// The closest of a few known words to a mistyped one, for "did you mean".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::tools {

// Edit distance (insertions, deletions, substitutions, swaps of neighbours).
std::size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to `word` when it is near enough to be a typo (at
// most a third of its letters wrong, at least one allowed) or when `word` is
// the start of exactly one candidate; nothing otherwise.
std::optional<std::string> ClosestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates);

}  // namespace tessera::tools
