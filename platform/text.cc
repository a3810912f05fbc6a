/*
 * Compares names without regard to letter case.
 */
#include "platform/text.h"

#include <algorithm>
#include <cctype>

namespace tessera::platform {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // With both ends given, std::equal returns false for unequal lengths.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative char values, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace tessera::platform
