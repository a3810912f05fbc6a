/*
 * Measures how far a typed word is from each candidate and keeps the nearest within a limit,
 * falling back to the only candidate it begins.
 */
#include "cli/suggestion.h"

#include <algorithm>

namespace tessera::tools {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment distance, three rows.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  // The row for an empty `a`: reaching j letters takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // Swapped neighbours cost 1 from two rows back, so "devcies" is 1 from "devices", not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows: the finished one ends up in `previous`, and the oldest is reused.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> ClosestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  if (word.empty()) return std::nullopt;
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  std::optional<std::string> best;
  // Starting just past the limit makes one comparison check both limit and best.
  std::size_t best_distance = allowed + 1;
  std::vector<std::string> prefixed;
  for (const std::string& c : candidates) {
    const std::size_t d = EditDistance(word, c);
    const bool starts = c.size() > word.size() && c.compare(0, word.size(), word) == 0;
    // On a tie the word that begins with what was typed is the likelier.
    if (d < best_distance || (d == best_distance && best && starts && !best->starts_with(word))) {
      best_distance = d;
      best = c;
    }
    if (starts) prefixed.push_back(c);
  }
  if (best) return best;
  if (prefixed.size() == 1) return prefixed[0];
  return std::nullopt;
}

}  // namespace tessera::tools
