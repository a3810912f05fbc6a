#include "port_driver/wire.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/device_io.h"

namespace tessera::vhbadrv {
namespace {

// The two descriptors a connection's thread waits on: its socket (the
// peer's end kept open) and its eventfd.
class WaitFds {
 public:
  WaitFds() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fd_ = pair[0];
    peer_ = pair[1];
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~WaitFds() {
    for (int fd : {fd_, peer_, wake_}) ::close(fd);
  }
  WaitFds(const WaitFds&) = delete;
  WaitFds& operator=(const WaitFds&) = delete;

  int fd() const { return fd_; }
  int peer() const { return peer_; }
  int wake() const { return wake_; }
  bool WakeWritten() const {
    pollfd p{wake_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  int wake_ = -1;
};

// Gives `bell` a page its client has, with mail, and waits that sleep at
// once; false when the page could not be made.
bool GiveSleepingPage(ConnectionBell* bell) {
  bell->page = platform::Doorbell::Create();
  bell->page_sent = true;
  bell->watch = platform::SpinWatch(std::chrono::microseconds(0));
  bell->next_watch = platform::SpinWatch(std::chrono::microseconds(0));
  return bell->page.has_mail();
}

// A kick reaches the connection's thread whatever it is doing, and costs a
// system call only where the thread could not see the flag.
TEST(WireTest, AKickWritesTheEventfdOnlyForASleeper) {
  struct Case {
    const char* name;
    bool page;     // the connection has a doorbell page
    bool asleep;   // its thread's flag is up (asleep in poll)
    bool written;  // the kick writes the eventfd
  };
  const Case cases[] = {
      {"watching thread: the flag alone", true, false, false},
      {"sleeping thread: the eventfd too", true, true, true},
      {"no page to watch: the eventfd", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitFds fds;
    ConnectionBell bell;
    if (c.page) {
      bell.page = platform::Doorbell::Create();
      ASSERT_TRUE(bell.page.mapped());
      bell.page.counts()->server_asleep.store(c.asleep ? 1 : 0);
    }
    KickConnection(&bell, fds.wake());
    EXPECT_TRUE(bell.kicked.load());
    EXPECT_EQ(fds.WakeWritten(), c.written);
  }
  WaitFds fds;
  KickConnection(nullptr, fds.wake());
  EXPECT_TRUE(fds.WakeWritten());
}

// A kick that lands just before the thread sleeps is seen by its last look
// (the flag up, then the look): the wait ends at once rather than at its
// time-out, with no eventfd to wake it.
TEST(WireTest, AWaitAboutToSleepSeesAKickAlreadyGiven) {
  WaitFds fds;
  ConnectionBell bell;
  ASSERT_TRUE(GiveSleepingPage(&bell));
  bell.kicked = true;
  const ConnectionWait wait = WaitOnConnection(&bell, fds.fd(), fds.wake(), 10 * 1000);
  EXPECT_TRUE(wait.caught);
  EXPECT_FALSE(wait.readable);
  EXPECT_EQ(bell.page.counts()->server_asleep.load(), 0u);
}

// A request posted as mail to a reader asleep in poll comes with a wake-up
// frame on the socket. The read takes that too: left there, it would end the
// reader's next wait at once, before the next request, and the rest of that
// wait would be a sleep needing a wake-up of its own.
TEST(WireTest, ARequestReadAfterASleepTakesItsWakeUpFrame) {
  WaitFds fds;
  ConnectionBell bell;
  ASSERT_TRUE(GiveSleepingPage(&bell));
  platform::DoorbellCounts* counts = bell.page.counts();
  std::thread client([&] {
    while (counts->server_asleep.load() == 0) std::this_thread::yield();
    // Past the reader's last look at the slot, into its poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::uint8_t header[platform::kFrameHeaderBytes] = {};
    platform::PutLe32(header, 0x1234);
    ASSERT_TRUE(platform::PostMail(bell.page.client_mail(), 1, header, {}));
    ASSERT_TRUE(platform::SignalAfterMail(counts->client_sent, 1, counts->server_asleep));
    std::uint8_t wake[platform::kFrameHeaderBytes] = {};
    platform::PutLe32(wake, platform::kMailWake);
    ASSERT_EQ(::send(fds.peer(), wake, sizeof(wake), MSG_NOSIGNAL), ssize_t{sizeof(wake)});
  });
  FrameReader reader;
  RequestFrame frame;
  const ReadStatus status =
      ReadRequest(fds.fd(), std::chrono::milliseconds(1000), &reader, &frame, &bell);
  client.join();
  ASSERT_EQ(status, ReadStatus::kOk);
  EXPECT_EQ(frame.code, 0x1234u);
  EXPECT_EQ(bell.frames_read, 1u);
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(fds.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "a wake-up frame was left";
}

// The gap between a frame written and the peer's next is learnt: a
// shorter one at once, a longer one a quarter at a time; a read without a
// frame written before it (the connection's first request) teaches nothing.
TEST(PeerGapTest, LearnsShortGapsAtOnceAndLongOnesSlowly) {
  PeerGap gap;
  gap.Read();
  EXPECT_EQ(std::chrono::microseconds(0), gap.typical());
  gap.Wrote();
  std::this_thread::sleep_for(std::chrono::milliseconds(4));
  gap.Read();
  const auto after_long = gap.typical();
  EXPECT_GE(after_long, std::chrono::microseconds(1000));  // a quarter of 4 ms and more
  EXPECT_LT(after_long, std::chrono::microseconds(4000));
  gap.Read();  // nothing written since: no change
  EXPECT_EQ(after_long, gap.typical());
  gap.Wrote();
  gap.Read();
  EXPECT_LT(gap.typical(), std::chrono::microseconds(1000));
}

}  // namespace
}  // namespace tessera::vhbadrv
