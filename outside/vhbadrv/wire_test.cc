#include "outside/vhbadrv/wire.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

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
  bell.page = platform::Doorbell::Create();
  ASSERT_TRUE(bell.page.mapped());
  bell.page_sent = true;
  bell.watch = platform::SpinWatch(std::chrono::microseconds(0));  // straight to sleep
  bell.kicked = true;
  const ConnectionWait wait = WaitOnConnection(&bell, fds.fd(), fds.wake(), 10 * 1000);
  EXPECT_TRUE(wait.caught);
  EXPECT_FALSE(wait.readable);
  EXPECT_EQ(bell.page.counts()->server_asleep.load(), 0u);
}

}  // namespace
}  // namespace tessera::vhbadrv
