#include "platform/doorbell.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tessera::platform {
namespace {

int SealedMemfd(off_t size, unsigned seals) {
  int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, size) != 0) return -1;
  if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

// What a client accepts as a doorbell: only a page nobody can shrink under
// its mapping (a shrunk mapping would fault on the next count).
TEST(DoorbellTest, OnlyASealedPageIsAdopted) {
  Doorbell server = Doorbell::Create();
  ASSERT_TRUE(server.mapped());
  struct Case {
    const char* name;
    std::function<int()> make;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"the server's page", [&] { return ::dup(server.fd()); }, true},
      {"no descriptor", [] { return -1; }, false},
      {"a pipe",
       [] {
         int p[2];
         if (::pipe(p) != 0) return -1;
         ::close(p[1]);
         return p[0];
       },
       false},
      {"a memfd that may shrink", [] { return SealedMemfd(4096, F_SEAL_GROW); }, false},
      {"a sealed memfd shorter than a page", [] { return SealedMemfd(100, F_SEAL_SHRINK); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doorbell client = Doorbell::Adopt(c.make());
    EXPECT_EQ(c.adopted, client.mapped());
    EXPECT_EQ(-1, client.fd());
  }
  // Both ends see one page.
  Doorbell client = Doorbell::Adopt(::dup(server.fd()));
  ASSERT_TRUE(client.mapped());
  client.counts()->client_sent.store(7);
  server.counts()->server_sent.store(3);
  EXPECT_EQ(7u, server.counts()->client_sent.load());
  EXPECT_EQ(3u, client.counts()->server_sent.load());
  EXPECT_TRUE(SentBeyond(server.counts()->client_sent, 6));
  EXPECT_FALSE(SentBeyond(server.counts()->client_sent, 7));
  // Counts wrap: a later count is still later.
  server.counts()->client_sent.store(2);
  EXPECT_TRUE(SentBeyond(server.counts()->client_sent, 0xFFFFFFFFu));
}

// The mail slots: only a page of full length has them; a frame goes in a
// free slot when it fits, is taken once under its own number, and a length
// the peer wrote beyond the slot is cut to it.
TEST(DoorbellTest, MailSlotsHoldOneFrameAtATime) {
  Doorbell server = Doorbell::Create();
  ASSERT_TRUE(server.has_mail());
  EXPECT_FALSE(Doorbell::Adopt(SealedMemfd(4096, F_SEAL_SHRINK)).has_mail());
  Doorbell client = Doorbell::Adopt(::dup(server.fd()));
  ASSERT_TRUE(client.has_mail());

  MailSlot* to_server = client.client_mail();
  const std::vector<std::uint8_t> head = {1, 2, 3};
  const std::vector<std::uint8_t> body = {4, 5};
  const std::vector<std::uint8_t> too_big(kMailBytes, 9);
  EXPECT_FALSE(PostMail(to_server, 1, head, too_big));
  EXPECT_TRUE(PostMail(to_server, 1, head, body));
  // Not taken yet: the next frame must go on the socket.
  EXPECT_FALSE(PostMail(to_server, 2, head, body));

  std::vector<std::uint8_t> frame;
  EXPECT_FALSE(MailHolds(server.client_mail(), 2));
  EXPECT_FALSE(TakeMail(server.client_mail(), 2, &frame));
  ASSERT_TRUE(TakeMail(server.client_mail(), 1, &frame));
  EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4, 5}), frame);
  EXPECT_FALSE(TakeMail(server.client_mail(), 1, &frame));  // once only

  // Frame 2 went on the socket; frame 3 may use the slot again.
  ASSERT_TRUE(PostMail(to_server, 3, body, {}));
  std::uint8_t into_head[1] = {};
  std::uint8_t into_body[4] = {};
  std::size_t length = 0;
  ASSERT_TRUE(TakeMail(server.client_mail(), 3, into_head, into_body, &length));
  EXPECT_EQ(2u, length);
  EXPECT_EQ(4, into_head[0]);
  EXPECT_EQ(5, into_body[0]);

  ASSERT_TRUE(PostMail(to_server, 4, head, {}));
  to_server->length.store(0xFFFFFFFFu);  // a peer that lies about the length
  ASSERT_TRUE(TakeMail(server.client_mail(), 4, &frame));
  EXPECT_EQ(kMailBytes, frame.size());
}

// Misses make the following watches be skipped, twice as many each time up
// to the bound; one catch starts over.
TEST(DoorbellTest, MissedWatchesAreSkippedMoreAndMoreUntilACatch) {
  // A short budget: a watch that lost its CPU would count as more misses.
  SpinWatch watch(std::chrono::microseconds(2));
  std::vector<unsigned> skips_after_miss;
  for (int miss = 0; miss < 10; ++miss) {
    while (watch.skips() > 0) EXPECT_FALSE(watch.Watch([] { return true; }));
    EXPECT_FALSE(watch.Watch([] { return false; }));
    skips_after_miss.push_back(watch.skips());
  }
  EXPECT_EQ((std::vector<unsigned>{1, 3, 7, 15, 31, 63, 127, 255, 255, 255}), skips_after_miss);
  while (watch.skips() > 0) watch.Watch([] { return false; });
  EXPECT_TRUE(watch.Watch([] { return true; }));
  EXPECT_FALSE(watch.Watch([] { return false; }));
  EXPECT_EQ(1u, watch.skips());
}

// A watch that lost its CPU (the clock jumped between two of its looks)
// ends at once and counts as several misses: the CPUs are short.
TEST(DoorbellTest, AWatchThatLostItsCpuStopsAndSkipsTheNextOnes) {
  SpinWatch watch;
  int calls = 0;
  EXPECT_FALSE(watch.Watch([&] {
    // Off the CPU for longer than kPreempted at the first look; the frame
    // would come long after the watch must have given up.
    if (++calls == 1) std::this_thread::sleep_for(SpinWatch::kPreempted * 3);
    return calls > 100000000;
  }));
  EXPECT_LT(calls, 100);
  EXPECT_EQ((1u << SpinWatch::kMissesWhenPreempted) - 1, watch.skips());
}

// Waits that lately lasted longer than the budget sleep at once, without a
// watch, but for every kProbeEvery-th; one short wait seen brings the
// watch back. A reader of work never naps before a long wait's end.
TEST(DoorbellTest, OnlyShortWaitsAreWatchedAndLongOnesProbedNowAndThen) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  pollfd p{pair[0], POLLIN, 0};
  bool caught = false;
  SpinWatch watch(SpinWatch::kDefaultBudget, /*naps=*/false);
  // Learnt as given rather than from a timed-out wait, whose short watch a
  // busy machine may preempt (which would make the probe below skipped).
  watch.set_expected_for_test(std::chrono::milliseconds(2));
  // The frame is there at once, but the waits are believed long: a catch
  // only on the probe. (Each wait that slept teaches 1 ms more or less.)
  std::vector<bool> catches;
  for (unsigned i = 0; i < SpinWatch::kProbeEvery; ++i) {
    watch.Poll(
        &p, 1, 1, [] { return true; }, &caught);
    catches.push_back(caught);
  }
  std::vector<bool> expected(SpinWatch::kProbeEvery, false);
  expected.back() = true;
  EXPECT_EQ(expected, catches);
  EXPECT_LT(watch.expected(), SpinWatch::kDefaultBudget);
  watch.Poll(
      &p, 1, 1, [] { return true; }, &caught);
  EXPECT_TRUE(caught);

  // Learnt at a library's pace: an answer's reader naps, a reader of work
  // does not (it sleeps at once, for the whole wait).
  SpinWatch answers;
  SpinWatch work(SpinWatch::kDefaultBudget, /*naps=*/false);
  for (SpinWatch* w : {&answers, &work}) {
    EXPECT_EQ(0, w->Poll(
                     &p, 1, 3, [] { return false; }, &caught));
    ASSERT_GE(w->expected(), SpinWatch::kNapFrom);
  }
  EXPECT_TRUE(answers.naps());
  EXPECT_FALSE(work.naps());
  EXPECT_EQ(std::chrono::microseconds(0), work.SpinFor());
  ::close(pair[0]);
  ::close(pair[1]);
}

// A host's reader of answers due within the budget naps before one is due:
// with the socket readable from the start, a nap sees it without a look at
// the count, a watch looks first. A nap the socket cut short makes the next
// wait watch; the thread's timer slack is fine during the nap alone.
TEST(DoorbellTest, AnswersDueWithinTheBudgetAreNappedForWithAFineTimerSlack) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  ASSERT_EQ(1, ::send(pair[1], "x", 1, 0));
  const int slack_before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ASSERT_GT(slack_before, 1000);
  const auto due = SpinWatch::kShortNapFrom + SpinWatch::kShortLead + std::chrono::microseconds(30);
  std::atomic<std::uint32_t> asleep{0};
  // Whether one wait of `watch` looked at the count before it slept, and
  // the timer slack during its sleep.
  auto looked = [&](SpinWatch& watch, int* slack_asleep) {
    watch.set_expected_for_test(due);
    pollfd p{pair[0], POLLIN, 0};
    bool caught = false;
    bool looked_at_count = false;
    EXPECT_EQ(1, watch.Poll(
                     &p, 1, 1000,
                     [&] {
                       looked_at_count = true;
                       return false;
                     },
                     &caught, &asleep,
                     [&] {
                       if (slack_asleep != nullptr && *slack_asleep < 0) {
                         *slack_asleep = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
                       }
                       return false;
                     }));
    return looked_at_count;
  };
  SpinWatch host;
  host.set_short_naps(true);
  int slack_asleep = -1;
  EXPECT_FALSE(looked(host, &slack_asleep));
  EXPECT_EQ(1000, slack_asleep);
  EXPECT_EQ(slack_before, ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  EXPECT_TRUE(looked(host, nullptr));   // the nap was cut short
  EXPECT_FALSE(looked(host, nullptr));  // and the one after naps again
  SpinWatch driver;                     // no short naps: it watches
  EXPECT_TRUE(looked(driver, nullptr));
  ::close(pair[0]);
  ::close(pair[1]);
}

// With the largest budget an administrator may set, the lead before a
// slow answer is longer than the wait itself: no nap, and the wait still
// reports the socket (a nap of negative length was an error).
TEST(DoorbellTest, ALeadLongerThanTheWaitTakesNoNap) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  ASSERT_EQ(1, ::send(pair[1], "x", 1, 0));
  SpinWatch watch(SpinWatch::kMaxBudget);
  watch.set_expected_for_test(SpinWatch::kNapFrom + std::chrono::microseconds(50));
  pollfd p{pair[0], POLLIN, 0};
  bool caught = false;
  EXPECT_EQ(1, watch.Poll(
                   &p, 1, 1000, [] { return false; }, &caught));
  EXPECT_NE(0, p.revents & POLLIN);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Wake-up frames come off the socket, and nothing else: a frame behind
// them stays whole for its reader.
TEST(DoorbellTest, OnlyWakeFramesAreTakenOffTheSocket) {
  struct Case {
    const char* name;
    int wakes;               // wake-up frames first
    bool then_request;       // then a request's header
    bool then_piece;         // then half a wake-up frame
    bool closed;             // the peer closed after writing
    bool empty_after;        // TakeWakeFrames's answer
  };
  const std::vector<Case> cases = {
      {"nothing", 0, false, false, false, true},
      {"one wake-up", 1, false, false, false, true},
      {"more than one look holds", 9, false, false, false, true},
      {"a request behind", 2, true, false, false, false},
      {"a request alone", 0, true, false, false, false},
      {"half a wake-up", 1, false, true, false, false},
      {"the end", 0, false, false, true, false},
      {"a wake-up, then the end", 1, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    std::vector<std::uint8_t> bytes;
    auto put32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (int i = 0; i < c.wakes; ++i) {
      put32(kMailWake);
      put32(0);
      put32(0);
    }
    if (c.then_request) {
      put32(0x2D1234);
      put32(0);
      put32(96);
    }
    if (c.then_piece) put32(kMailWake);
    if (!bytes.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(pair[1], bytes.data(), bytes.size(), 0));
    }
    if (c.closed) ::shutdown(pair[1], SHUT_WR);
    EXPECT_EQ(c.empty_after, TakeWakeFrames(pair[0], 12));
    std::uint8_t left[64] = {};
    const ssize_t got = ::recv(pair[0], left, sizeof left, MSG_DONTWAIT);
    if (c.then_request) {
      ASSERT_EQ(12, got);
      EXPECT_EQ(0x34, left[0]);
      EXPECT_EQ(96, left[8]);
    } else if (c.then_piece) {
      EXPECT_EQ(4, got);
    } else {
      EXPECT_LE(got, 0);
    }
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// Poll answers as poll does, whatever the watch saw.
TEST(DoorbellTest, PollReportsTheSocketTheWatchOrTheTimeOut) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  SpinWatch watch;
  pollfd p{pair[0], POLLIN, 0};
  bool caught = true;
  EXPECT_EQ(0, watch.Poll(
                   &p, 1, 1, [] { return false; }, &caught));
  EXPECT_FALSE(caught);
  // A slow wait is learnt; a readable socket still answers at once.
  watch = SpinWatch();
  ASSERT_EQ(0, watch.Poll(
                   &p, 1, 5, [] { return false; }, &caught));
  EXPECT_GE(watch.expected(), SpinWatch::kNapFrom);
  ASSERT_EQ(1, ::send(pair[1], "x", 1, 0));
  EXPECT_EQ(1, watch.Poll(
                   &p, 1, -1, [] { return false; }, &caught));
  EXPECT_FALSE(caught);
  EXPECT_NE(0, p.revents & POLLIN);
  // Learnt at once: the wait was short.
  EXPECT_LT(watch.expected(), SpinWatch::kNapFrom);
  EXPECT_EQ(0, watch.Poll(
                   &p, 1, -1, [] { return true; }, &caught));
  EXPECT_TRUE(caught);

  // A reader of mail raises its flag for each sleep and looks at the slot
  // once more: mail posted meanwhile ends the wait without a poll; the
  // flag is down again after the wait either way.
  char byte = 0;
  ASSERT_EQ(1, ::recv(pair[0], &byte, 1, 0));
  SpinWatch no_watch(std::chrono::microseconds(0));
  std::atomic<std::uint32_t> asleep{0};
  bool flag_seen = false;
  EXPECT_EQ(0, no_watch.Poll(
                   &p, 1, -1, [] { return false; }, &caught, &asleep,
                   [&] {
                     flag_seen = asleep.load() == 1;
                     return true;
                   }));
  EXPECT_TRUE(caught);
  EXPECT_TRUE(flag_seen);
  EXPECT_EQ(0u, asleep.load());
  EXPECT_EQ(0, no_watch.Poll(
                   &p, 1, 1, [] { return false; }, &caught, &asleep, [] { return false; }));
  EXPECT_FALSE(caught);
  EXPECT_EQ(0u, asleep.load());
  ::close(pair[0]);
  ::close(pair[1]);
}

// The administrator's budget, and a budget of 0: every wait a plain poll.
TEST(DoorbellTest, TheBudgetComesFromTheEnvironmentAndZeroTurnsWatchingOff) {
  struct Case {
    const char* value;  // null: unset
    long micros;
  };
  const std::vector<Case> cases = {
      {nullptr, 100}, {"", 100},   {"0", 0},      {"250", 250},
      {"5000", 1000}, {"-3", 100}, {"fast", 100}, {"12us", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("TESSERA_WATCH_US");
    } else {
      ::setenv("TESSERA_WATCH_US", c.value, 1);
    }
    EXPECT_EQ(std::chrono::microseconds(c.micros), SpinWatch::BudgetFromEnvironment());
  }
  ::unsetenv("TESSERA_WATCH_US");

  SpinWatch off(std::chrono::microseconds(0));
  EXPECT_FALSE(off.Watch([] { return true; }));
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  pollfd p{pair[0], POLLIN, 0};
  bool caught = true;
  EXPECT_EQ(0, off.Poll(
                   &p, 1, 0, [] { return true; }, &caught));
  EXPECT_FALSE(caught);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace tessera::platform
