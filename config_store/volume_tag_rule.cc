/*
 * Checks the text of a volume-tag rule and tests cartridge tags against it. Both public functions
 * split a rule at its first '-', and the match validates the rule first, so its comparisons can
 * rely on well-formed ends of equal length.
 */
#include "config_store/volume_tag_rule.h"

namespace tessera {
namespace {

constexpr std::size_t kMaxTag = 32;

// A byte above 0x7F fails whether char is signed (negative, so below ' ') or unsigned (above '~').
bool ValidTag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTag) return false;
  for (const char c : tag) {
    if (c <= ' ' || c > '~' || c == '-') return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view tag) {
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\0')) tag.remove_suffix(1);
  return tag;
}

}  // namespace

bool ValidVolumeTagRule(std::string_view rule, std::string* problem) {
  const auto fail = [&](const char* why) {
    if (problem != nullptr) *problem = why;
    return false;
  };
  // A second '-' stays in the last tag, where ValidTag rejects it: "A-B-C" splits into "A" and
  // "B-C". "-LB" fails on its empty first tag.
  const std::size_t dash = rule.find('-');
  if (dash == std::string_view::npos) {
    if (!ValidTag(rule)) return fail("a prefix is 1 to 32 characters without spaces");
    return true;
  }
  const std::string_view first = rule.substr(0, dash);
  const std::string_view last = rule.substr(dash + 1);
  if (!ValidTag(first) || !ValidTag(last)) {
    return fail("a range is two tags of 1 to 32 characters joined by '-'");
  }
  if (first.size() != last.size()) return fail("the two ends of a range have the same length");
  if (first > last) return fail("the first tag of a range comes before the last");
  return true;
}

bool VolumeTagMatches(std::string_view rule, std::string_view tag) {
  if (!ValidVolumeTagRule(rule)) return false;
  tag = Trimmed(tag);
  if (tag.empty()) return false;
  const std::size_t dash = rule.find('-');
  if (dash == std::string_view::npos) return tag.starts_with(rule);
  const std::string_view first = rule.substr(0, dash);
  const std::string_view last = rule.substr(dash + 1);
  // The length test keeps character order equal to number order: for "LB0001-LB0099", "LB0050"
  // matches, but "LB00500" does not, although it sorts between the ends.
  return tag.size() == first.size() && tag >= first && tag <= last;
}

}  // namespace tessera
