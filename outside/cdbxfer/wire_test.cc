// The pass-through block in a frame: what a request decodes to, and which
// inputs are refused as malformed.
#include "outside/cdbxfer/wire.h"

#include <gtest/gtest.h>

namespace tessera::scsi_wire {
namespace {

// A valid request that the malformed cases change one byte at a time. The parameter list length in
// cdb[4], transfer_length and the size of data_out are all 3 and must stay equal, or those cases
// would be refused for the wrong reason.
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
  // Both parts exceed what `in` asks for: 32 sense bytes against a capacity of 18, and 50 data
  // bytes against a transfer length of 36. The decoded sizes below therefore show the cut.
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
  // The two DataOut cases leave one byte too few or too many behind the block, so the data no
  // longer matches the transfer length of 3.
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
    // The sum is done in int so that a resize of -1 shortens the vector instead of wrapping around
    // as unsigned.
    bytes.resize(static_cast<std::size_t>(static_cast<int>(bytes.size()) + c.resize));
    PassThroughRequest r;
    std::string why;
    EXPECT_FALSE(DecodeRequest(bytes, &r, &why));
    EXPECT_FALSE(why.empty());
  }
  // One byte short of the 44-byte block, so there is not even a whole header to read.
  std::vector<std::uint8_t> short_block(43, 0);
  PassThroughRequest r;
  std::string why;
  EXPECT_FALSE(DecodeRequest(short_block, &r, &why));
}

}  // namespace
}  // namespace tessera::scsi_wire
