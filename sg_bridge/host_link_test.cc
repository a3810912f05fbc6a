// The bridge's kept connections against a host side that does what a
// driver daemon may do to them: answer, let an idle connection go (a
// restart), or break while a request is in it.
#include "sg_bridge/host_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/device_io.h"
#include "platform/doorbell.h"
#include "platform/win32_types.h"
#include "testing/counts_only_page.h"

namespace tessera::sg_bridge {
namespace {

enum class After { kKeep, kCloseIdle, kBreakNextRequest, kKeepWithPage };

// A host side that answers each 12-byte request (no input) with result 0
// and 4 output bytes, counting connections and requests.
class FakeHostSide {
 public:
  explicit FakeHostSide(After after) : after_(after) {
    char dir[] = "/tmp/host-link-XXXXXX";
    path_ = std::string(::mkdtemp(dir)) + "/Scsi1";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHostSide() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // With kKeepWithPage: the bridge's count of its requests on the page.
  std::uint32_t counted() const { return page_.counts->client_sent.load(); }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::uint8_t request[12];
      while (::recv(fd, request, sizeof request, MSG_WAITALL) == sizeof request) {
        ++requests_;
        if (after_ == After::kBreakNextRequest && requests_ > 1) break;
        const std::uint8_t reply[12] = {0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
        if (after_ == After::kKeepWithPage && requests_ == 1) {
          // The page goes with the first reply, as the driver daemon sends it.
          platform::SendWithDescriptor(fd, reply, {}, page_.fd);
        } else {
          ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
        }
        if (after_ == After::kKeepWithPage) page_.counts->server_sent.fetch_add(1);
        if (after_ == After::kCloseIdle) break;
      }
      ::close(fd);
    }
  }

  const After after_;
  std::string path_;
  int listener_ = -1;
  std::atomic<int> connections_{0}, requests_{0};
  tessera::testing::CountsOnlyPage page_;
  std::thread thread_;
};

std::uint32_t Send(HostConnections& c, const std::string& path, HostReply* reply) {
  return c.Exchange(path, 0x4D014, {}, 64, 5000, reply);
}

TEST(HostConnectionsTest, OneConnectionCarriesEveryRequest) {
  FakeHostSide host(After::kKeep);
  HostConnections c;
  for (int i = 0; i < 5; ++i) {
    HostReply reply;
    ASSERT_EQ(Send(c, host.path(), &reply), ERROR_SUCCESS);
    EXPECT_EQ(reply.output, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  }
  EXPECT_EQ(c.connects(), 1u);
  EXPECT_EQ(host.connections(), 1);
  EXPECT_EQ(c.idle(), 1u);
}

// The page of the first reply is taken: the bridge counts every request of
// the connection on it, the first too, so the driver's thread can watch
// for the next one; and the replies still come whole. (Mail, with a page
// that has it, goes through the real driver daemon in the process test.)
TEST(HostConnectionsTest, RequestsAreCountedOnTheHostSidesPage) {
  FakeHostSide host(After::kKeepWithPage);
  HostConnections c;
  for (int i = 0; i < 3; ++i) {
    HostReply reply;
    ASSERT_EQ(Send(c, host.path(), &reply), ERROR_SUCCESS) << i;
    EXPECT_EQ(reply.output, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(host.counted(), static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_EQ(c.connects(), 1u);
}

TEST(HostConnectionsTest, AConnectionTheHostSideLetGoIsMadeAnewOnce) {
  FakeHostSide host(After::kCloseIdle);
  HostConnections c;
  for (int i = 0; i < 3; ++i) {
    HostReply reply;
    ASSERT_EQ(Send(c, host.path(), &reply), ERROR_SUCCESS) << i;
    // Let the host side's close arrive before the next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(host.requests(), 3);  // each sent once
  EXPECT_EQ(host.connections(), 3);
}

TEST(HostConnectionsTest, ARequestThatWasSentIsNeverSentAgain) {
  FakeHostSide host(After::kBreakNextRequest);
  HostConnections c;
  HostReply reply;
  ASSERT_EQ(Send(c, host.path(), &reply), ERROR_SUCCESS);
  EXPECT_EQ(Send(c, host.path(), &reply), ERROR_BROKEN_PIPE);
  EXPECT_EQ(host.requests(), 2);
  EXPECT_EQ(c.idle(), 0u);  // the broken connection is not kept
  // The next request connects again.
  EXPECT_EQ(Send(c, host.path(), &reply), ERROR_BROKEN_PIPE);
  EXPECT_EQ(c.connects(), 2u);
}

TEST(HostConnectionsTest, NoHostSideIsNotFound) {
  HostConnections c;
  HostReply reply;
  EXPECT_EQ(Send(c, "/nonexistent/run/scsi/Scsi9", &reply), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(c.connects(), 0u);
}

}  // namespace
}  // namespace tessera::sg_bridge
