/*
 * Formats messages into a fixed-size buffer and then trims the end, so that a text cut for length
 * does not stop in the middle of a UTF-8 character.
 */
#include "installer/message_text.h"

#include <cstdio>
#include <cstring>

namespace tessera::insthook {

void CutToWholeCharacters(char* text, std::size_t capacity) {
  if (capacity == 0) return;
  std::size_t length = strnlen(text, capacity);
  // No terminator was found within the capacity, so the last byte is given up for one.
  if (length == capacity) length = capacity - 1;
  // Step back over a lead byte whose character does not end inside the text.
  std::size_t start = length;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) {
    unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For "ab" followed by E2 82, length is 4 and start stops at 3. The lead E2 needs 3 bytes but
    // only 2 are there, so length drops to 2 and "ab" remains.
    if (lead >= 0xC0 && length - (start - 1) < need) length = start - 1;
  }
  text[length] = '\0';
}

void FormatMessageText(char (&out)[kMessageCapacity], const char* format, const char* first,
                       const char* second) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Null arguments become "", because a null pointer for %s is undefined.
  std::snprintf(out, sizeof out, format, first ? first : "", second ? second : "");
#pragma GCC diagnostic pop
  CutToWholeCharacters(out, sizeof out);
}

}  // namespace tessera::insthook
