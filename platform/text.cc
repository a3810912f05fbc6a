#include "platform/text.h"

#include <algorithm>

namespace tessera::platform {
namespace {

// ASCII only, whatever the process's locale: the lookups of every request
// compare names this way.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace tessera::platform
