// A virtual library's volume-tag rule: which cartridges an operator puts in
// a mail slot belong to it at once. A rule is a prefix ("LB") or a range of
// tags of one length ("LB0001-LB0099", both ends included, compared
// character by character, so numbered tags compare as numbers).
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessera {

// Longest rule text (a range of two 32-character tags and the dash).
inline constexpr std::size_t kMaxVolumeTagRule = 65;

// Whether `rule` is a rule: a prefix of 1-32 printable characters without
// spaces or '-', or two such tags of equal length joined by '-', the first
// not after the second. *problem (when given) says what is wrong.
bool ValidVolumeTagRule(std::string_view rule, std::string* problem = nullptr);

// Whether the primary volume tag `tag` (trailing spaces and zeros ignored)
// falls under `rule`. An invalid or empty rule matches nothing.
bool VolumeTagMatches(std::string_view rule, std::string_view tag);

}  // namespace tessera
