// The pass-through block in a frame: what a request decodes to, and which
// inputs are refused as malformed; how a server waits for its next frame.
#include "raw_scsi/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tessera::scsi_wire {
namespace {

PassThroughRequest ModeSelect() {
  PassThroughRequest r;
  r.path_id = 1;
  r.target_id = 4;
  r.lun = 2;
  r.cdb = {0x15, 0x10, 0, 0, 3, 0};
  r.direction = Direction::kOut;
  r.transfer_length = 3;
  r.timeout_seconds = 60;
  r.data_out = {7, 8, 9};
  return r;
}

TEST(WireTest, RequestAndReplyRoundTrip) {
  PassThroughRequest sent = ModeSelect();
  PassThroughRequest got;
  std::string why;
  ASSERT_TRUE(DecodeRequest(EncodeRequest(sent), &got, &why)) << why;
  EXPECT_EQ(got.target_id, 4);
  EXPECT_EQ(got.lun, 2);
  EXPECT_EQ(got.cdb, sent.cdb);
  EXPECT_EQ(got.data_out, sent.data_out);

  PassThroughRequest in;
  in.cdb = {0x12, 0, 0, 0, 36, 0};
  in.direction = Direction::kIn;
  in.transfer_length = 36;
  in.sense_capacity = 18;
  PassThroughReply reply{2, std::vector<std::uint8_t>(32, 0x70), std::vector<std::uint8_t>(50, 1)};
  std::vector<std::uint8_t> out = EncodeReply(in, reply);
  EXPECT_EQ(out.size(), ReplyCapacity(in)) << "sense and data cut to what was asked";
  PassThroughReply back;
  ASSERT_TRUE(DecodeReply(out, in, &back, &why)) << why;
  EXPECT_EQ(back.status, 2);
  EXPECT_EQ(back.sense.size(), 18u);
  EXPECT_EQ(back.data_in.size(), 36u);
}

TEST(WireTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::size_t at;  // byte of the encoded request to change
    std::uint8_t value;
    int resize;  // bytes to add (or remove) at the end
  };
  const Case cases[] = {
      {"BlockLength", 0, 40, 0},         {"NoCdb", 6, 0, 0},
      {"CdbLength17", 6, 17, 0},         {"Direction3", 8, 3, 0},
      {"DataOutMissing", 0, 44, -1},     {"DataOutExtra", 0, 44, 1},
      {"TransferTooLarge", 15, 0x7F, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = EncodeRequest(ModeSelect());
    bytes[c.at] = c.value;
    bytes.resize(static_cast<std::size_t>(static_cast<int>(bytes.size()) + c.resize));
    PassThroughRequest r;
    std::string why;
    EXPECT_FALSE(DecodeRequest(bytes, &r, &why));
    EXPECT_FALSE(why.empty());
  }
  std::vector<std::uint8_t> short_block(43, 0);
  PassThroughRequest r;
  std::string why;
  EXPECT_FALSE(DecodeRequest(short_block, &r, &why));
}

// The field `name` of /proc/self/task/TID/status (-1: not there).
long TaskStatus(pid_t tid, const std::string& name) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// A server waiting for its next request sleeps until one comes. Its client
// taking in the server's last reply meanwhile does not wake it: a reader
// asleep in recv would be woken for the room that made in the socket, and
// fall asleep again, once per command.
TEST(WireTest, AServerWaitingForARequestSleepsThroughItsReplyBeingRead) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  const int server = pair[0];
  const int client = pair[1];
  std::atomic<pid_t> tid{0};
  RequestFrame frame;
  ReadStatus status = ReadStatus::kError;
  std::thread reader([&] {
    ASSERT_TRUE(WriteReplyFrame(server, 0, std::vector<std::uint8_t>(64, 1)));
    tid = ::gettid();
    status = ReadRequestFrame(server, &frame);
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Asleep: its switches stop counting.
  long before = TaskStatus(tid, "voluntary_ctxt_switches");
  for (int settled = 0; settled < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now = TaskStatus(tid, "voluntary_ctxt_switches");
    settled = now == before ? settled + 1 : 0;
    before = now;
  }
  std::vector<std::uint8_t> reply(8 + 64);
  ASSERT_EQ(static_cast<ssize_t>(reply.size()), ::recv(client, reply.data(), reply.size(), 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(before, TaskStatus(tid, "voluntary_ctxt_switches"));

  ASSERT_TRUE(WriteRequestFrame(client, kPassThroughCode, {}, 0));
  reader.join();
  EXPECT_EQ(ReadStatus::kOk, status);
  EXPECT_EQ(kPassThroughCode, frame.code);
  ::close(server);
  ::close(client);
}

}  // namespace
}  // namespace tessera::scsi_wire
