// Message texts are formed in buffers of 200 characters. A text that does not
// fit is cut at the last whole UTF-8 character that fits, never inside one,
// and always terminated.
#pragma once

#include <cstddef>

namespace tessera::insthook {

inline constexpr std::size_t kMessageCapacity = 200;

// The UTF-8 text in `text` (terminated) cut, if need be, so that it and its
// terminator fit `capacity` bytes without splitting a character.
void CutToWholeCharacters(char* text, std::size_t capacity);

// snprintf of `format` with up to two text arguments into `out`
// (kMessageCapacity bytes), then CutToWholeCharacters.
void FormatMessageText(char (&out)[kMessageCapacity], const char* format, const char* first,
                       const char* second = nullptr);

}  // namespace tessera::insthook
