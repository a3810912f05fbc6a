/*
 * Checks the latency text parser, the time arithmetic and the queue that spends the times. The
 * parser cases compare single table entries, so they do not depend on the time scale, whereas the
 * expected duration is multiplied by it. The queue tests use real threads: one looks for
 * overlapping commands, the other cuts a very long hold short.
 */
#include "outside/changer_sim/latency_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "raw_scsi/scsi_codes.h"

namespace tessera::changer_sim {
namespace {

// One lookup in a parsed model: `text` is parsed, then the time of `opcode` must equal `time` in
// microseconds, fixed part first.
struct ParseCase {
  const char* text;
  std::uint8_t opcode;
  CommandTime time;
};

class LatencyParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LatencyParseTest, GivesTheCommandItsTime) {
  LatencyModel m;
  std::string error;
  ASSERT_TRUE(LatencyModel::Parse(GetParam().text, &m, &error)) << error;
  EXPECT_TRUE(m.enabled());
  EXPECT_EQ(m.TimeOf(GetParam().opcode), GetParam().time);
}

// Code 0x5A has no name in the parser's table, so it shows the profile's default of 1000 and what
// "other" reaches. The last case shows that "none" clears the times set before it.
INSTANTIATE_TEST_SUITE_P(
    Items, LatencyParseTest,
    ::testing::Values(ParseCase{"realistic", scsi::kTestUnitReady, {1000, 0}},
                      ParseCase{"realistic", scsi::kReadElementStatus, {20000, 50}},
                      ParseCase{"realistic", scsi::kMoveMedium, {6e6, 0}},
                      ParseCase{"realistic", 0x5A, {1000, 0}},
                      ParseCase{"realistic,move=500ms", scsi::kMoveMedium, {500000, 0}},
                      ParseCase{"realistic,move=500ms", scsi::kTestUnitReady, {1000, 0}},
                      ParseCase{"res=2ms+10us/element", scsi::kReadElementStatus, {2000, 10}},
                      ParseCase{"res=0.1ms/element", scsi::kReadElementStatus, {0, 100}},
                      ParseCase{"tur=1s", scsi::kTestUnitReady, {1e6, 0}},
                      ParseCase{"tur=1s", scsi::kInquiry, {0, 0}},
                      ParseCase{"0x5a=3ms", 0x5A, {3000, 0}},
                      // "other" leaves the named commands as they were.
                      ParseCase{"tur=2ms,other=7ms", scsi::kTestUnitReady, {2000, 0}},
                      ParseCase{"tur=2ms,other=7ms", scsi::kInquiry, {0, 0}},
                      ParseCase{"tur=2ms,other=7ms", 0x5A, {7000, 0}},
                      ParseCase{"realistic,none", scsi::kMoveMedium, {0, 0}}));

// The refusals come from different checks: "tur=1" has no unit, "0x1ff" is too long for an
// operation code, and "tur=1e9s" is a valid number beyond the limit of one hour.
TEST(LatencyModelTest, RefusesWhatDoesNotParse) {
  for (const char* text :
       {"", "fast", "tur", "tur=", "tur=1", "tur=1min", "tur=-1ms", "tur=1ms+", "tur=+1ms",
        "eject=1ms", "0x1ff=1ms", "tur=1ms,", "tur=nanms", "move=2h", "tur=1e9s"}) {
    SCOPED_TRACE(text);
    LatencyModel m;
    std::string error;
    EXPECT_FALSE(LatencyModel::Parse(text, &m, &error));
    EXPECT_FALSE(error.empty());
    // The model passed in must stay as it was, here disabled, although parsing starts by enabling
    // its own copy.
    EXPECT_FALSE(m.enabled());
  }
}

TEST(LatencyModelTest, DurationCountsElementsAndNoModelTakesNoTime) {
  LatencyModel m;
  std::string error;
  ASSERT_TRUE(LatencyModel::Parse("res=20ms+0.05ms/element", &m, &error)) << error;
  // The suite's time scale applies.
  const double scale = platform::TimeScale();
  // 20000 us plus 40 elements at 50 us is 22000 us, times 1000 for nanoseconds.
  EXPECT_EQ(m.Duration(scsi::kReadElementStatus, 40).count(),
            static_cast<std::int64_t>(22000 * 1000 * scale));
  EXPECT_EQ(LatencyModel().Duration(scsi::kReadElementStatus, 40).count(), 0);
}

TEST(LatencyModelTest, ElementsOfReadElementStatusAndInitialize) {
  Reply status;
  // Bytes 2 and 3 hold the element count, 0x0102; the 0x20 before them must not enter it.
  status.data = {0x00, 0x20, 0x01, 0x02, 0, 0, 0, 0};
  const std::uint8_t res[] = {scsi::kReadElementStatus, 0x10, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  const std::uint8_t init[] = {scsi::kInitializeElementStatus, 0, 0, 0, 0, 0};
  const std::uint8_t tur[] = {scsi::kTestUnitReady, 0, 0, 0, 0, 0};
  EXPECT_EQ(ElementsOf(res, status, 99), 0x0102u);
  EXPECT_EQ(ElementsOf(init, Reply{}, 99), 99u);
  EXPECT_EQ(ElementsOf(tur, Reply{}, 99), 0u);
  // A refused command reports no elements.
  Reply refused = CheckCondition(scsi::kSenseInvalidFieldInCdb);
  EXPECT_EQ(ElementsOf(init, refused, 99), 0u);
}

// With a model, commands of many senders never overlap at the library.
TEST(LibraryQueueTest, OneCommandAtATime) {
  LatencyModel m;
  std::string error;
  ASSERT_TRUE(LatencyModel::Parse("tur=100us", &m, &error)) << error;
  LibraryQueue queue(m, 10);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  const std::uint8_t cdb[] = {scsi::kTestUnitReady, 0, 0, 0, 0, 0};
  {
    // The inner scope joins all senders before `most` is read.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          queue.Serve(cdb, [&] {
            const int now = ++inside;
            int seen = most.load();
            // Keeps the maximum: a failed exchange reloads `seen`, and the loop ends once the
            // recorded value is at least `now`.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Gives another sender the chance to enter while `inside` is raised, so an overlap
            // would show as 2.
            std::this_thread::yield();
            --inside;
            return Reply{};
          });
        }
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
}

// A stop ends the wait of a long command; the command still answers.
TEST(LibraryQueueTest, StopEndsTheWait) {
  LatencyModel m;
  std::string error;
  // Exactly the longest time the parser accepts; without Stop the test would wait for it.
  ASSERT_TRUE(LatencyModel::Parse("move=3600s", &m, &error)) << error;
  LibraryQueue queue(m, 10);
  const std::uint8_t cdb[] = {scsi::kMoveMedium, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Declared after `queue`, so it is joined before the queue is destroyed. Should Stop run before
  // Serve, the flag remains set and Serve still returns early.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Stop();
  });
  Reply r = queue.Serve(cdb, [] {
    Reply good;
    good.data = {1};
    return good;
  });
  EXPECT_EQ(r.data.size(), 1u);
}

}  // namespace
}  // namespace tessera::changer_sim
