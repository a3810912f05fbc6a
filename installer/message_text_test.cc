/*
 * Checks how FormatMessageText shortens texts that are too long. Each case puts an argument
 * between angle brackets and names the exact length that must remain, with one-, two-, three- and
 * four-byte characters meeting the 200-byte limit.
 */
#include "installer/message_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tessera::insthook {
namespace {

TEST(MessageTextTest, LongTextsAreCutBetweenCharactersAndTerminated) {
  struct Case {
    const char* name;
    std::string argument;
    // Bytes before the terminator, brackets included: "abc" becomes "<abc>", so 5.
    std::size_t expected_length;
  };
  const Case cases[] = {
      {"short text is whole", "abc", 5},
      {"ascii cut at capacity", std::string(400, 'a'), 199},
      // "<" and 196 bytes, then one "é" fills the 199 bytes; the second is dropped whole.
      {"two-byte characters", std::string(196, 'a') + "\xC3\xA9\xC3\xA9", 199},
      {"three-byte character on the edge", std::string(197, 'a') + "\xE2\x82\xAC", 198},
      {"four-byte character on the edge", std::string(196, 'a') + "\xF0\x9F\x98\x80", 197},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[kMessageCapacity];
    // The non-zero fill makes a missing terminator show: strnlen would then return 200 and the
    // ASSERT_LT below would fail.
    std::memset(out, 'Z', sizeof out);
    FormatMessageText(out, "<%s>", c.argument.c_str());
    std::size_t length = strnlen(out, sizeof out);
    ASSERT_LT(length, sizeof out);
    EXPECT_EQ(length, c.expected_length);
  }
}

}  // namespace
}  // namespace tessera::insthook
