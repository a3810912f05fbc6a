#include "platform/device_io.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/doorbell.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "testing/counts_only_page.h"
#include "testing/machine_root.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;

TEST(DeviceIoTest, DevicePathsMapInsideTheRunFolder) {
  tessera::testing::ScopedMachineRoot root;
  const fs::path run = RunDir();
  struct Case {
    const char* path;
    std::optional<fs::path> socket;
  };
  // Scsi: has no digit, so it lands in devices with its colon encoded. Dots and slashes are
  // encoded too, so a name with .. in it stays a single plain file name.
  const std::vector<Case> cases = {
      {"\\\\.\\Scsi3:", run / "scsi" / "Scsi3"},
      {"\\\\.\\Scsi12:", run / "scsi" / "Scsi12"},
      {"\\\\.\\RemoteDevDir\\RemoteDeviceObject",
       run / "devices" / "RemoteDevDir%5CRemoteDeviceObject"},
      {"\\\\.\\..\\..\\etc", run / "devices" / "%2E%2E%5C%2E%2E%5Cetc"},
      {"\\\\.\\a/b", run / "devices" / "a%2Fb"},
      {"\\\\.\\Scsi:", run / "devices" / "Scsi%3A"},
      {"\\\\.\\", std::nullopt},
      {"C:\\temp\\x", std::nullopt},
      {"Scsi3:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.socket, DeviceSocketPath(c.path));
  }
}

// A device served by a thread of the test: it accepts one connection and
// hands it to `serve`.
class FakeDevice {
 public:
  FakeDevice(std::string_view device_path, std::function<void(int)> serve)
      : FakeDevice(device_path, std::vector<std::function<void(int)>>{std::move(serve)}) {}
  // One connection after another, each served by the next of `serves`.
  FakeDevice(std::string_view device_path, std::vector<std::function<void(int)>> serves) {
    fs::path path = *DeviceSocketPath(device_path);
    fs::create_directories(path.parent_path());
    fs::remove(path);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Long paths are bound through the folder, as the daemon does.
    int dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string target = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, target.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(0, ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ::close(dir_fd);
    EXPECT_EQ(0, ::listen(listen_fd_, 4));
    thread_ = std::thread([this, serves] {
      for (const auto& serve : serves) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
      }
    });
  }
  ~FakeDevice() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

 private:
  int listen_fd_ = -1;
  std::thread thread_;
};

std::uint32_t U32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutU32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool ReadExactly(int fd, std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    // recv may return fewer bytes than asked for, so the loop goes on until len is used up; end of
    // stream or an error gives false.
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one request and answers `result` with `length` claimed and `output` sent.
std::function<void(int)> Answer(std::uint32_t result, std::vector<std::uint8_t> output,
                                std::uint32_t claimed_length, std::vector<std::uint8_t>* request) {
  // The handler keeps its own copy of the reply, but request is copied as a pointer, so the vector
  // must outlive the device thread. claimed_length is not compared with output, which lets a test
  // send a reply whose length is wrong.
  return [=](int fd) {
    std::uint8_t header[12];
    if (!ReadExactly(fd, header, sizeof(header))) return;
    std::vector<std::uint8_t> input(U32(header + 4));
    if (!ReadExactly(fd, input.data(), input.size())) return;
    // Recorded before the reply is sent, so a caller that has its answer can read the whole
    // request.
    request->assign(header, header + 12);
    request->insert(request->end(), input.begin(), input.end());
    std::vector<std::uint8_t> reply;
    PutU32(&reply, result);
    PutU32(&reply, claimed_length);
    reply.insert(reply.end(), output.begin(), output.end());
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  };
}

TEST(DeviceIoTest, RequestAndReplyFollowTheWireFormat) {
  tessera::testing::ScopedMachineRoot root;
  std::vector<std::uint8_t> request;
  FakeDevice device("\\\\.\\Fake", Answer(0, {7, 8, 9}, 3, &request));
  DeviceHandle handle = CreateFile("\\\\.\\Fake");
  ASSERT_TRUE(handle.valid()) << GetLastError();
  // Input and output in the same buffer, as the request workers pass them.
  std::vector<std::uint8_t> buffer = {1, 2, 3, 4, 5};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, 0x10994008, buffer, buffer, &returned));
  EXPECT_EQ(3u, returned);
  // Three bytes of output replace 1, 2, 3; the last two still hold the input.
  EXPECT_EQ((std::vector<std::uint8_t>{7, 8, 9, 4, 5}), buffer);
  // 0x10994008 goes out low byte first as 08 40 99 10, then the input length 5 and the capacity 5
  // in four bytes each, then the input.
  EXPECT_EQ(
      (std::vector<std::uint8_t>{0x08, 0x40, 0x99, 0x10, 5, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5}),
      request);
}

// A device answering `count` requests with one output byte each (its
// number); the first reply carries `attach`, and each is counted on
// `counts` when given.
std::function<void(int)> CountingDevice(int count, int attach, DoorbellCounts* counts) {
  return [=](int fd) {
    for (int i = 0; i < count; ++i) {
      std::uint8_t header[12];
      if (!ReadExactly(fd, header, sizeof(header))) return;
      std::vector<std::uint8_t> reply;
      PutU32(&reply, 0);
      PutU32(&reply, 1);
      reply.push_back(static_cast<std::uint8_t>(i));
      if (i == 0 ? SendWithDescriptor(fd, reply, {}, attach) != static_cast<long>(reply.size())
                 : ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
        return;
      }
      if (counts != nullptr) counts->server_sent.fetch_add(1);
    }
  };
}

// The doorbell that comes with the first reply counts every request of
// the connection, the first one too; the replies are as ever.
TEST(DeviceIoTest, TheDoorbellOfTheFirstReplyCountsTheRequests) {
  tessera::testing::ScopedMachineRoot root;
  tessera::testing::CountsOnlyPage page;
  ASSERT_NE(nullptr, page.counts);
  std::vector<std::uint32_t> client_counts;
  {
    FakeDevice device("\\\\.\\Fake", CountingDevice(4, page.fd, page.counts));
    DeviceHandle handle = CreateFile("\\\\.\\Fake");
    ASSERT_TRUE(handle.valid());
    for (std::uint8_t i = 0; i < 4; ++i) {
      std::uint8_t out = 99;
      DWORD returned = 0;
      ASSERT_TRUE(DeviceIoControl(handle, 1, {}, std::span(&out, 1), &returned));
      EXPECT_EQ(i, out);
      // A request is counted once it is sent, before its reply is awaited.
      client_counts.push_back(page.counts->client_sent.load());
    }
  }
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3, 4}), client_counts);
  // A page without the slots: the client never said it reads mail.
  EXPECT_EQ(0u, page.counts->client_reads_mail.load());
}

// With the slots, requests and replies that fit go as mail, a reply too
// large for the slot goes on the socket, and the order holds; a device
// that sleeps gets a wake-up frame with the request, and the client skips
// the one it gets. What the socket carried after the first request is
// nothing but wake-up frames and the large reply.
TEST(DeviceIoTest, MailCarriesWhatFitsAndTheSocketTheRest) {
  tessera::testing::ScopedMachineRoot root;
  Doorbell bell = Doorbell::Create();
  ASSERT_TRUE(bell.has_mail());
  const std::vector<std::size_t> reply_sizes = {1, 2, kMailBytes, 3, 4};
  std::vector<std::uint8_t> socket_codes;  // first byte of each socket frame after the first
  {
    FakeDevice device("\\\\.\\Fake", [&](int fd) {
      DoorbellCounts* counts = bell.counts();
      std::uint32_t read = 0;
      for (std::size_t i = 0; i < reply_sizes.size(); ++i) {
        std::vector<std::uint8_t> frame(12);
        if (i == 0) {
          if (!ReadExactly(fd, frame.data(), frame.size())) return;
        } else {
          // Every other request sleeps in poll until the wake-up frame.
          counts->server_asleep.store(i % 2);
          for (;;) {
            if (TakeMail(bell.client_mail(), read + 1, &frame)) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, i % 2 ? 5000 : 1) < 0) return;
            if ((p.revents & POLLIN) != 0) {
              std::uint8_t wake[12];
              if (!ReadExactly(fd, wake, sizeof(wake))) return;
              socket_codes.push_back(wake[0]);
            }
          }
          counts->server_asleep.store(0);
        }
        ++read;
        std::vector<std::uint8_t> header;
        PutU32(&header, 0);
        PutU32(&header, static_cast<std::uint32_t>(reply_sizes[i]));
        const std::vector<std::uint8_t> output(reply_sizes[i], static_cast<std::uint8_t>(i));
        const std::uint32_t number = static_cast<std::uint32_t>(i + 1);
        if (i == 0) {
          std::vector<std::uint8_t> reply = header;
          reply.insert(reply.end(), output.begin(), output.end());
          if (SendWithDescriptor(fd, reply, {}, bell.fd()) != static_cast<long>(reply.size()))
            return;
          counts->server_sent.store(number);
        } else if (PostMail(bell.server_mail(), number, header, output)) {
          if (SignalAfterMail(counts->server_sent, number, counts->client_asleep)) {
            std::vector<std::uint8_t> wake;
            PutU32(&wake, kMailWake);
            PutU32(&wake, 0);
            ::send(fd, wake.data(), wake.size(), MSG_NOSIGNAL);
          }
        } else {
          if (!SendAll(fd, header, output)) return;
          counts->server_sent.store(number);
        }
      }
    });
    DeviceHandle handle = CreateFile("\\\\.\\Fake");
    ASSERT_TRUE(handle.valid());
    for (std::size_t i = 0; i < reply_sizes.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<std::uint8_t> out(kMailBytes, 99);
      DWORD returned = 0;
      ASSERT_TRUE(DeviceIoControl(handle, 0x10994008, {}, out, &returned));
      ASSERT_EQ(reply_sizes[i], returned);
      EXPECT_EQ(static_cast<std::uint8_t>(i), out[0]);
      EXPECT_EQ(static_cast<std::uint8_t>(i), out[returned - 1]);
    }
  }  // the device has served its requests and is gone
  EXPECT_EQ(1u, bell.counts()->client_reads_mail.load());
  for (std::uint8_t code : socket_codes) EXPECT_EQ(kMailWake & 0xFF, code);
}

// A reply posted as mail to a client asleep in poll comes with a wake-up
// frame. The call takes that frame with the reply: left on the socket, it
// would end the client's next wait at once, before its reply, and the rest
// of that wait would be a sleep needing a wake-up of its own, each time.
TEST(DeviceIoTest, AReplyToASleepingClientTakesItsWakeUpFrameAlong) {
  tessera::testing::ScopedMachineRoot root;
  ::setenv("TESSERA_WATCH_US", "0", 1);  // the client sleeps at once
  Doorbell bell = Doorbell::Create();
  ASSERT_TRUE(bell.has_mail());
  int unread_after_reply = -1;  // bytes the client left on the socket
  {
    FakeDevice device("\\\\.\\Fake", [&](int fd) {
      DoorbellCounts* counts = bell.counts();
      std::vector<std::uint8_t> frame(12);
      if (!ReadExactly(fd, frame.data(), frame.size())) return;
      std::vector<std::uint8_t> reply;
      PutU32(&reply, 0);
      PutU32(&reply, 0);
      if (SendWithDescriptor(fd, reply, {}, bell.fd()) != static_cast<long>(reply.size())) return;
      counts->server_sent.store(1);
      for (std::uint32_t number = 2; number <= 3; ++number) {
        while (!TakeMail(bell.client_mail(), number, &frame)) std::this_thread::yield();
        if (number == 3) ::ioctl(fd, SIOCOUTQ, &unread_after_reply);
        while (counts->client_asleep.load() == 0) std::this_thread::yield();
        // Past the client's last look at the slot, into its poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!PostMail(bell.server_mail(), number, reply, {})) return;
        if (SignalAfterMail(counts->server_sent, number, counts->client_asleep)) {
          std::vector<std::uint8_t> wake;
          PutU32(&wake, kMailWake);
          PutU32(&wake, 0);
          ::send(fd, wake.data(), wake.size(), MSG_NOSIGNAL);
        }
      }
    });
    DeviceHandle handle = CreateFile("\\\\.\\Fake");
    ASSERT_TRUE(handle.valid());
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE(call);
      DWORD returned = 1;
      ASSERT_TRUE(DeviceIoControl(handle, 0x10994008, {}, {}, &returned));
      EXPECT_EQ(0u, returned);
    }
  }
  ::unsetenv("TESSERA_WATCH_US");
  EXPECT_EQ(0, unread_after_reply);
}

// Any other descriptor a device sends is closed, and the call goes on.
TEST(DeviceIoTest, ADescriptorThatIsNoDoorbellIsClosed) {
  tessera::testing::ScopedMachineRoot root;
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe2(pipe_fds, O_CLOEXEC));
  {
    FakeDevice device("\\\\.\\Fake", CountingDevice(2, pipe_fds[1], nullptr));
    DeviceHandle handle = CreateFile("\\\\.\\Fake");
    ASSERT_TRUE(handle.valid());
    for (std::uint8_t i = 0; i < 2; ++i) {
      std::uint8_t out = 99;
      DWORD returned = 0;
      ASSERT_TRUE(DeviceIoControl(handle, 1, {}, std::span(&out, 1), &returned));
      EXPECT_EQ(i, out);
    }
  }
  // With the test's own write end closed, no copy is left open anywhere.
  ::close(pipe_fds[1]);
  pollfd p{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 0));
  EXPECT_NE(0, p.revents & POLLHUP);
  ::close(pipe_fds[0]);
}

TEST(DeviceIoTest, FailuresSetTheLastError) {
  tessera::testing::ScopedMachineRoot root;
  struct Case {
    const char* name;
    std::uint32_t result;
    std::vector<std::uint8_t> output;
    std::uint32_t claimed;
    DWORD error;
    DWORD returned;
    DWORD later;  // the error of a second call on the handle
  };
  // The caller's buffer holds 4 bytes. A claimed length of 9 does not fit and gives
  // ERROR_INVALID_DATA; a claimed 4 with 1 byte sent runs into the end of the stream and gives
  // ERROR_BROKEN_PIPE. A device error still delivers its output and length.
  const std::vector<Case> cases = {
      {"device error with output", 1, {5}, 1, ERROR_INVALID_FUNCTION, 1, ERROR_BROKEN_PIPE},
      {"reply larger than the buffer",
       0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       9,
       ERROR_INVALID_DATA,
       0,
       ERROR_BROKEN_PIPE},
      {"reply cut short", 0, {1}, 4, ERROR_BROKEN_PIPE, 0, ERROR_BROKEN_PIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> request;
    FakeDevice device("\\\\.\\Fake", Answer(c.result, c.output, c.claimed, &request));
    DeviceHandle handle = CreateFile("\\\\.\\Fake");
    ASSERT_TRUE(handle.valid());
    std::vector<std::uint8_t> out(4);
    DWORD returned = 99;
    EXPECT_FALSE(DeviceIoControl(handle, 1, {}, out, &returned));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(c.returned, returned);
    // The fake serves one request and closes; any later call fails.
    EXPECT_FALSE(DeviceIoControl(handle, 1, {}, out, &returned));
    EXPECT_EQ(c.later, GetLastError());
  }
}

// A device closes a connection that has sent nothing for a while (the
// driver daemon does after a few seconds): a handle opened long before its
// first request connects again for it. Once a request has gone, a closed
// connection stays broken: the device may have acted on it.
TEST(DeviceIoTest, AHandleOpenedLongBeforeItsFirstRequestConnectsAgain) {
  tessera::testing::ScopedMachineRoot root;
  std::vector<std::uint8_t> request;
  std::atomic<bool> closed{false};
  FakeDevice device("\\\\.\\Fake", {[&](int fd) {
                                      ::shutdown(fd, SHUT_RDWR);
                                      closed.store(true);
                                    },
                                    Answer(0, {7}, 1, &request)});
  DeviceHandle handle = CreateFile("\\\\.\\Fake");
  ASSERT_TRUE(handle.valid()) << GetLastError();
  while (!closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::uint8_t> out(1);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, 1, {}, out, &returned)) << GetLastError();
  EXPECT_EQ(std::vector<std::uint8_t>{7}, out);
  EXPECT_FALSE(DeviceIoControl(handle, 1, {}, out, &returned));
  EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
}

TEST(DeviceIoTest, OpeningAndCallingRefuseWhatCannotWork) {
  tessera::testing::ScopedMachineRoot root;
  EXPECT_FALSE(CreateFile("C:\\file").valid());
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(CreateFile("\\\\.\\NoSuchDevice").valid());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_FALSE(CreateFile("\\\\.\\X", GENERIC_READ, 0, /*CREATE_ALWAYS*/ 2).valid());
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // A socket file left behind by a daemon that died.
  fs::path stale = *DeviceSocketPath("\\\\.\\Stale");
  fs::create_directories(stale.parent_path());
  {
    // Closing a bound socket leaves its file on disk. With no listener behind it, connect fails
    // with ECONNREFUSED, which maps to the same error as a missing file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ::close(fd);
  }
  EXPECT_FALSE(CreateFile("\\\\.\\Stale").valid());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

  DeviceHandle none;
  std::uint8_t out[4];
  DWORD returned = 5;
  EXPECT_FALSE(DeviceIoControl(none, 1, {}, out, &returned));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(0u, returned);

  std::vector<std::uint8_t> request;
  FakeDevice device("\\\\.\\Fake", Answer(0, {}, 0, &request));
  DeviceHandle handle = CreateFile("\\\\.\\Fake");
  // One byte over the limit. The fake answers a single request, so the call that succeeds below
  // shows that this one never reached it.
  std::vector<std::uint8_t> huge(kMaxFrameBytes + 1);
  EXPECT_FALSE(DeviceIoControl(handle, 1, huge, {}, &returned));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // Nothing was sent: the handle still works.
  EXPECT_TRUE(DeviceIoControl(handle, 1, {}, {}, &returned));
}

TEST(DeviceIoTest, DeepMachineRootsStillConnect) {
  tessera::testing::ScopedMachineRoot root;
  fs::path deep = root.path() / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  setenv("TESSERA_MACHINE", deep.c_str(), 1);
  // Makes sure the two 60-character folders really push the path past sun_path; a shorter one
  // would connect directly and leave the route through the folder's descriptor untested.
  ASSERT_GT(DeviceSocketPath("\\\\.\\Fake")->string().size(), sizeof(sockaddr_un::sun_path));
  std::vector<std::uint8_t> request;
  FakeDevice device("\\\\.\\Fake", Answer(0, {}, 0, &request));
  DeviceHandle handle = CreateFile("\\\\.\\Fake");
  ASSERT_TRUE(handle.valid()) << GetLastError();
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(handle, 1, {}, {}, &returned));
}

}  // namespace
}  // namespace tessera::platform
