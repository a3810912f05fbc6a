// Text comparisons as Windows makes them for names: ASCII letters match
// without regard to case.
#pragma once

#include <string_view>

namespace tessera::platform {

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tessera::platform
