/*
 * Pins down which texts ParsePart and ParseNumber accept. The ParsePart tests run tables of texts
 * through the parser; a refused text must both return nothing and leave a sentence in the error
 * string, because the split command prints that sentence.
 */
#include "tools/tessera/arguments.h"

#include <gtest/gtest.h>

namespace tessera::cli {
namespace {

using V = std::vector<std::uint16_t>;

TEST(ParsePartTest, AcceptedForms) {
  const struct {
    const char* text;
    V drives;
    std::uint16_t slots;
  } cases[] = {
      {"4,5:10", {4, 5}, 10}, {"7:1", {7}, 1},
      {":10", {}, 10},  // refused later by the configuration API, with its text
      {"4:0", {4}, 0},        {"0,65535:65535", {0, 65535}, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<PartRequest> part = ParsePart(c.text, &error);
    // ASSERT ends the test here on a refusal, so the lines below never dereference an empty
    // optional.
    ASSERT_TRUE(part.has_value()) << error;
    EXPECT_EQ(part->drives, c.drives);
    EXPECT_EQ(part->slots, c.slots);
  }
}

TEST(ParsePartTest, RefusedForms) {
  std::string many;
  // Builds "0,1,...,32:5": 33 well-formed drives, one more than the 32 allowed, so that only the
  // count can be the reason for refusal.
  for (int i = 0; i < 33; ++i) many += std::to_string(i) + (i < 32 ? "," : ":5");
  for (const std::string& text :
       {std::string("4,5"), std::string("4:5:6"), std::string("4,:5"), std::string(",4:5"),
        std::string("4,,5:5"), std::string("4:"), std::string("4:-1"), std::string("4:65536"),
        std::string("65536:5"), std::string("a:5"), std::string("4: 5"), std::string("+4:5"),
        std::string("4:99999999999"), many}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(ParsePart(text, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// The maximum itself is accepted: with a limit of 10, "10" passes and "11" does not.
TEST(ParseNumberTest, Bounds) {
  EXPECT_EQ(ParseNumber("0", 10), 0u);
  EXPECT_EQ(ParseNumber("10", 10), 10u);
  EXPECT_FALSE(ParseNumber("11", 10));
  EXPECT_FALSE(ParseNumber("", 10));
  EXPECT_FALSE(ParseNumber("-1", 10));
  EXPECT_FALSE(ParseNumber("0x3", 10));
}

}  // namespace
}  // namespace tessera::cli
