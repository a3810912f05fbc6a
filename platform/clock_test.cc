/*
 * Checks that waits follow the scale in the environment and that unusable scales count as 1.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessera::platform {
namespace {

TEST(ClockTest, SpecifiedWaitRunsAtTheScale) {
  setenv("TESSERA_TIME_SCALE", "0.001", 1);
  auto start = std::chrono::steady_clock::now();
  Sleep(5000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(5));
  // 5000 ms is 5e9 ns; times 0.001 that is 5e6 ns, or 5 ms.
  EXPECT_EQ(ScaledWait(5000), std::chrono::milliseconds(5));
}

TEST(ClockTest, BadScaleMeansOne) {
  // "nan" does parse, but is not finite.
  for (const char* text : {"", "abc", "0", "-2", "nan"}) {
    SCOPED_TRACE(text);
    setenv("TESSERA_TIME_SCALE", text, 1);
    EXPECT_EQ(TimeScale(), 1.0);
  }
  unsetenv("TESSERA_TIME_SCALE");
  EXPECT_EQ(TimeScale(), 1.0);
}

}  // namespace
}  // namespace tessera::platform
