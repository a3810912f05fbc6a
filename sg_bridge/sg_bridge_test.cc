// The bridge's pure pieces: the device node format, SG_IO headers turned
// into pass-through requests and replies back into headers, and the memory
// file names that identify a descriptor after exec.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ntddscsi.h"
#include "platform/win32_types.h"
#include "sg_bridge/bridge_descriptor.h"
#include "sg_bridge/device_node.h"
#include "sg_bridge/sg_request.h"

namespace tessera::sg_bridge {
namespace {

// Size of the fixed block that opens both requests and replies. Data to send starts at this offset
// in a request, and Reply places the sense here with the data right after it, so the tests compute
// their offsets from it.
constexpr std::size_t kBlock = sizeof(ScsiPassThroughDirect32);

TEST(DeviceNodeTest, FormatAndParseRoundTrip) {
  // The line feed in the serial number is deliberate. The node text keeps one field per line, so a
  // raw line feed would split the serial over two lines; it comes back as a space instead.
  DeviceNode node{3, 1, 7, 2, "01LIB\n420", "SIMLIB", "LIBRARY 4X20"};
  std::optional<DeviceNode> back = ParseDeviceNode(FormatDeviceNode(node));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 3u);
  EXPECT_EQ(back->bus, 1);
  EXPECT_EQ(back->target, 7);
  EXPECT_EQ(back->lun, 2);
  EXPECT_EQ(back->serial, "01LIB 420");  // one line
  EXPECT_EQ(back->product, "LIBRARY 4X20");
  EXPECT_EQ(NodeFileName(node), "scsi3-1-7-2");
  EXPECT_EQ(AddressLinkName(node), "virtual-3-1-7-2");
  // With bus and lun both zero the link name shortens to port and target: 3, 0, 7, 0 gives
  // virtual-3-7, while 3, 1, 7, 2 above spells out all four numbers.
  node.bus = node.lun = 0;
  EXPECT_EQ(AddressLinkName(node), "virtual-3-7");
}

TEST(DeviceNodeTest, RefusesIncompleteOrOutOfRangeNodes) {
  // The parser is strict: a missing lun line, target 256 (one more than a byte holds), port 10000,
  // a word or a negative number for the port, and even a space after a number each make the whole
  // node invalid rather than falling back to a default.
  for (const char* text :
       {"", "port 1\nbus 0\ntarget 0\n", "port 1\nbus 0\ntarget 256\nlun 0\n",
        "port 10000\nbus 0\ntarget 0\nlun 0\n", "port x\nbus 0\ntarget 0\nlun 0\n",
        "port -1\nbus 0\ntarget 0\nlun 0\n", "port 1 \nbus 0\ntarget 0\nlun 0\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDeviceNode(text));
  }
}

TEST(DeviceNodeTest, SerialNamesStayInsideTheFolder) {
  // Slashes and spaces become underscores, and so does a leading dot, while later dots stay:
  // ../../etc turns into _._.._etc, a single path component that is neither hidden nor a parent
  // folder. A serial that looks like an address link gets the prefix serial-, so it cannot take
  // the name of another changer's address link.
  const std::pair<const char*, const char*> cases[] = {{"00LIB420-004711", "00LIB420-004711"},
                                                       {"../../etc", "_._.._etc"},
                                                       {".hidden", "_hidden"},
                                                       {"..", "_."},
                                                       {"a/b c", "a_b_c"},
                                                       {"virtual-1-0", "serial-virtual-1-0"},
                                                       {"", ""}};
  for (const auto& [serial, name] : cases) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(SerialLinkName(serial), name);
  }
}

TEST(MemfdNameTest, ParsesWhatItNamesAndNothingElse) {
  BridgeDevice device;
  device.machine_root = "/tmp/machine root";
  device.port = 12;
  device.bus = 0;
  device.target = 3;
  device.lun = 1;
  std::optional<std::string> name = MemfdName(device);
  ASSERT_TRUE(name);
  // This is the form in which Linux shows a memory file as the target of a /proc fd link: the name
  // between /memfd: and the (deleted) suffix. The space inside the machine root checks that the
  // suffix is told apart from the name.
  std::optional<BridgeDevice> back = ParseMemfdLink("/memfd:" + *name + " (deleted)");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->machine_root, "/tmp/machine root");
  EXPECT_EQ(back->port, 12u);
  EXPECT_EQ(back->target, 3);
  EXPECT_EQ(back->lun, 1);
  // Refused are a foreign memory file, an ordinary path, a machine root that is not absolute,
  // target 300, which does not fit a byte, and a name that ends before the root.
  for (const char* other : {"/memfd:other", "/tmp/file", "/memfd:tessera-sg:1:0:0:relative",
                            "/memfd:tessera-sg:1:0:300:0:/r", "/memfd:tessera-sg:1:0:0"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ParseMemfdLink(other));
  }
  // Linux limits memory file names to 249 bytes. A root of 301 characters cannot fit, and a
  // shortened one would identify another folder after exec, so no name is given at all.
  device.machine_root = "/" + std::string(300, 'x');
  EXPECT_FALSE(MemfdName(device));
}

// A header for `cdb` with its data buffer.
sg_io_hdr_t Header(std::vector<std::uint8_t>& cdb, int direction, std::vector<std::uint8_t>& data,
                   std::vector<std::uint8_t>& sense) {
  // The header starts zeroed, so flags and iovec_count are 0 unless a test sets them. It points
  // into the caller's vectors, which must therefore outlive it and not be resized while it is in
  // use.
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.cmdp = cdb.data();
  h.cmd_len = static_cast<unsigned char>(cdb.size());
  h.dxfer_direction = direction;
  // An empty vector may still return a non-null pointer, so the null is set explicitly.
  h.dxferp = data.empty() ? nullptr : data.data();
  h.dxfer_len = static_cast<unsigned>(data.size());
  h.sbp = sense.data();
  h.mx_sb_len = static_cast<unsigned char>(sense.size());
  // Not a whole number of seconds, so that the rounding up to 2 seconds is visible.
  h.timeout = 1500;
  return h;
}

ScsiPassThroughDirect32 BlockOf(const PassThroughPlan& plan) {
  ScsiPassThroughDirect32 block;
  // Copied rather than cast, since the request is a plain byte vector. The plan must have
  // succeeded first: an input shorter than the block would be read past its end.
  std::memcpy(&block, plan.input.data(), kBlock);
  return block;
}

TEST(PlanPassThroughTest, RefusesWhatSgIoRefuses) {
  struct Case {
    const char* name;
    void (*spoil)(sg_io_hdr_t&);
    int error;
  };
  // Each case spoils one aspect of an otherwise valid 96-byte read, so the error can be traced to
  // that change.
  const Case cases[] = {
      {"interface v4", [](sg_io_hdr_t& h) { h.interface_id = 'Q'; }, ENOSYS},
      {"short cdb", [](sg_io_hdr_t& h) { h.cmd_len = 5; }, EMSGSIZE},
      {"long cdb", [](sg_io_hdr_t& h) { h.cmd_len = 17; }, EMSGSIZE},
      {"no cdb", [](sg_io_hdr_t& h) { h.cmdp = nullptr; }, EMSGSIZE},
      {"bad direction", [](sg_io_hdr_t& h) { h.dxfer_direction = -9; }, EINVAL},
      {"memory-mapped", [](sg_io_hdr_t& h) { h.flags = kSgFlagMmapIo; }, EINVAL},
      {"too large to send",
       [](sg_io_hdr_t& h) {
         // The direction changes too, because only sending is refused for its size; a read over
         // the limit is cut down instead. The length of 1048576 is far above both the 65536 limit
         // and the 96 bytes really behind dxferp, so the refusal has to come before any data is
         // copied.
         h.dxfer_direction = SG_DXFER_TO_DEV;
         h.dxfer_len = 1u << 20;
       },
       EINVAL},
      {"no buffer", [](sg_io_hdr_t& h) { h.dxferp = nullptr; }, EFAULT},
      {"too many iovecs", [](sg_io_hdr_t& h) { h.iovec_count = 5000; }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> cdb = {0x12, 0, 0, 0, 96, 0}, data(96), sense(32);
    sg_io_hdr_t h = Header(cdb, SG_DXFER_FROM_DEV, data, sense);
    c.spoil(h);
    PassThroughPlan plan;
    EXPECT_EQ(PlanPassThrough(h, {}, 65536, &plan), c.error);
  }
}

TEST(PlanPassThroughTest, CarriesAddressDirectionTimeoutAndDataOut) {
  struct Case {
    const char* name;
    int direction;
    std::size_t length;
    std::uint8_t data_in;
    std::uint32_t transfer;
  };
  // The direction alone does not decide the transfer. With no direction the 8 bytes offered are
  // ignored, a two-way transfer goes out as a read, and a read of length 0 is sent as having no
  // data.
  const Case cases[] = {
      {"none", SG_DXFER_NONE, 8, SCSI_IOCTL_DATA_UNSPECIFIED, 0},
      {"to device", SG_DXFER_TO_DEV, 8, SCSI_IOCTL_DATA_OUT, 8},
      {"from device", SG_DXFER_FROM_DEV, 8, SCSI_IOCTL_DATA_IN, 8},
      {"both ways", SG_DXFER_TO_FROM_DEV, 8, SCSI_IOCTL_DATA_IN, 8},
      {"from device, no length", SG_DXFER_FROM_DEV, 0, SCSI_IOCTL_DATA_UNSPECIFIED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> cdb = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 8, 0}, sense(200);
    std::vector<std::uint8_t> data(c.length, 0xab);
    sg_io_hdr_t h = Header(cdb, c.direction, data, sense);
    PassThroughPlan plan;
    ASSERT_EQ(PlanPassThrough(h, {2, 5, 1}, 65536, &plan), 0);
    const ScsiPassThroughDirect32 block = BlockOf(plan);
    EXPECT_EQ(block.Length, kBlock);
    EXPECT_EQ(block.PathId, 2);
    EXPECT_EQ(block.TargetId, 5);
    EXPECT_EQ(block.Lun, 1);
    EXPECT_EQ(block.CdbLength, 10);
    EXPECT_EQ(0, std::memcmp(block.Cdb, cdb.data(), 10));
    EXPECT_EQ(block.DataIn, c.data_in);
    EXPECT_EQ(block.DataTransferLength, c.transfer);
    EXPECT_EQ(block.SenseInfoLength, kMaxSenseBytes);  // 200 asked, a host keeps 96
    EXPECT_EQ(block.TimeOutValue, 2u);                 // 1500 ms, rounded up
    const bool out = c.data_in == SCSI_IOCTL_DATA_OUT;
    // Only data to send travels in the request, directly behind the block; a read sends the block
    // alone.
    EXPECT_EQ(plan.input.size(), kBlock + (out ? c.length : 0));
    if (out) {
      EXPECT_EQ(plan.input.back(), 0xab);
    }
    // The reply buffer has room for the block, the largest sense and all data asked for, whatever
    // the command turns out to return.
    EXPECT_EQ(plan.output_capacity, kBlock + kMaxSenseBytes + plan.data_in_length);
  }
}

TEST(PlanPassThroughTest, TimeoutsBecomeWholeSeconds) {
  std::vector<std::uint8_t> cdb = {0, 0, 0, 0, 0, 0}, data, sense(32);
  sg_io_hdr_t h = Header(cdb, SG_DXFER_NONE, data, sense);
  // A timeout of 0 stands for the default here, not for an immediate time-out.
  h.timeout = 0;
  PassThroughPlan plan;
  ASSERT_EQ(PlanPassThrough(h, {}, 65536, &plan), 0);
  EXPECT_EQ(plan.timeout_ms, kDefaultTimeoutMs);
  EXPECT_EQ(BlockOf(plan).TimeOutValue, kDefaultTimeoutMs / 1000);
  // 4294967295 ms is 4294967.295 s and so rounds up to 4294968. Adding 999 before dividing would
  // wrap in 32 bits to 998 and give 0 seconds.
  h.timeout = 0xffffffff;  // the longest: seconds rounded up without wrapping
  ASSERT_EQ(PlanPassThrough(h, {}, 65536, &plan), 0);
  EXPECT_EQ(BlockOf(plan).TimeOutValue, 4294968u);
}

TEST(PlanPassThroughTest, GathersDataOutFromIovecsCutAtTheLength) {
  std::vector<std::uint8_t> cdb = {0x3b, 0, 0, 0, 0, 0}, sense(32);
  std::uint8_t a[3] = {1, 2, 3}, b[4] = {4, 5, 6, 7};
  sg_iovec_t pieces[2] = {{a, sizeof a}, {b, sizeof b}};
  std::vector<std::uint8_t> none;
  sg_io_hdr_t h = Header(cdb, SG_DXFER_TO_DEV, none, sense);
  // A non-zero iovec_count makes dxferp point to the array of pieces instead of the data. The
  // pieces hold 3 + 4 = 7 bytes, but dxfer_len is 5, so only 4 and 5 are taken from the second.
  h.iovec_count = 2;
  h.dxferp = pieces;
  h.dxfer_len = 5;
  PassThroughPlan plan;
  ASSERT_EQ(PlanPassThrough(h, {}, 65536, &plan), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(plan.input.begin() + kBlock, plan.input.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

// The host's reply to a plan: `status`, `sense` and `data` as given.
std::vector<std::uint8_t> Reply(const PassThroughPlan& plan, std::uint8_t status,
                                std::vector<std::uint8_t> sense, std::vector<std::uint8_t> data) {
  // Starting from the plan's own block keeps the address and the command as they were sent; only
  // the result fields are replaced.
  ScsiPassThroughDirect32 block = BlockOf(plan);
  block.ScsiStatus = status;
  block.SenseInfoLength = static_cast<std::uint8_t>(sense.size());
  block.SenseInfoOffset = kBlock;
  // In a reply this field is an offset from the start of the reply, not a pointer. With 8 bytes of
  // sense the data begins at kBlock + 8.
  block.DataBuffer = static_cast<std::uint32_t>(kBlock + sense.size());
  block.DataTransferLength = static_cast<std::uint32_t>(data.size());
  std::vector<std::uint8_t> reply(kBlock);
  std::memcpy(reply.data(), &block, kBlock);
  reply.insert(reply.end(), sense.begin(), sense.end());
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

TEST(PlanPassThroughTest, ALargerReadAsksForWhatARequestCarries) {
  std::vector<std::uint8_t> cdb = {0xb8, 0x10, 0, 0, 0, 0x30, 0, 0, 0xff, 0xff, 0, 0};
  std::vector<std::uint8_t> data(200000), sense(32);
  sg_io_hdr_t h = Header(cdb, SG_DXFER_FROM_DEV, data, sense);
  PassThroughPlan plan;
  ASSERT_EQ(PlanPassThrough(h, {}, 65536, &plan), 0);
  EXPECT_EQ(BlockOf(plan).DataTransferLength, 65536u);
  CompleteFromReply(plan, Reply(plan, 0, {}, std::vector<std::uint8_t>(1000, 7)), &h);
  // The residue counts against the 200000 bytes the caller asked for, not the 65536 the request
  // carried, so the caller can tell how much of its own buffer was filled.
  EXPECT_EQ(h.resid, 200000 - 1000);
  EXPECT_EQ(data[999], 7);
  EXPECT_EQ(data[1000], 0);
}

TEST(CompleteFromReplyTest, GoodDataInSetsResidAndScattersIntoIovecs) {
  std::vector<std::uint8_t> cdb = {0x12, 0, 0, 0, 10, 0}, sense(32);
  std::uint8_t a[4] = {}, b[6] = {};
  sg_iovec_t pieces[2] = {{a, sizeof a}, {b, sizeof b}};
  std::vector<std::uint8_t> none;
  sg_io_hdr_t h = Header(cdb, SG_DXFER_FROM_DEV, none, sense);
  h.iovec_count = 2;
  h.dxferp = pieces;
  h.dxfer_len = 10;
  PassThroughPlan plan;
  ASSERT_EQ(PlanPassThrough(h, {}, 65536, &plan), 0);
  // Six of ten bytes arrive: four fill the first piece, two go into the second, and the remaining
  // 4 are the residue. The rest of the second piece stays untouched.
  CompleteFromReply(plan, Reply(plan, 0, {}, {1, 2, 3, 4, 5, 6}), &h);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.host_status, 0);
  EXPECT_EQ(h.driver_status, 0);
  EXPECT_EQ(h.sb_len_wr, 0);
  EXPECT_EQ(h.resid, 4);
  EXPECT_EQ(h.info, SG_INFO_OK);
  EXPECT_EQ(a[3], 4);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(b[1], 6);
  EXPECT_EQ(b[2], 0);
}

TEST(CompleteFromReplyTest, CheckConditionKeepsSenseUpToTheCallersRoom) {
  std::vector<std::uint8_t> cdb = {0x1b, 0, 0, 0, 2, 0}, none, sense(8, 0xee);
  sg_io_hdr_t h = Header(cdb, SG_DXFER_NONE, none, sense);
  PassThroughPlan plan;
  ASSERT_EQ(PlanPassThrough(h, {}, 65536, &plan), 0);
  std::vector<std::uint8_t> full(8, 0);
  // Fixed-format sense for a current error, with the sense key, 5 for an illegal request, in byte
  // 2.
  full[0] = 0x70;
  full[2] = 0x05;
  full[7] = 0;  // only 8 of these reach the caller's 8 bytes
  CompleteFromReply(plan, Reply(plan, 0x02, full, {}), &h);
  EXPECT_EQ(h.status, 0x02);
  // The masked status is the SCSI status shifted right by one bit, so 0x02 becomes 0x01.
  EXPECT_EQ(h.masked_status, 0x01);  // CHECK_CONDITION
  EXPECT_EQ(h.sb_len_wr, 8);
  EXPECT_EQ(h.driver_status, kDriverSense);
  EXPECT_EQ(h.info, SG_INFO_CHECK);
  EXPECT_EQ(sense[0], 0x70);
  EXPECT_EQ(sense[2], 0x05);
}

TEST(CompleteFromReplyTest, ARepliedShapeOutsideThePlanIsAHostError) {
  struct Case {
    const char* name;
    // Gets both the block and the raw reply, since one case shortens the reply itself while the
    // others change only fields of the block.
    void (*spoil)(ScsiPassThroughDirect32&, std::vector<std::uint8_t>&);
  };
  const Case cases[] = {
      {"short reply", [](ScsiPassThroughDirect32&, std::vector<std::uint8_t>& r) { r.resize(10); }},
      {"more data than asked",
       [](ScsiPassThroughDirect32& b, std::vector<std::uint8_t>&) { b.DataTransferLength = 64; }},
      {"data past the end",
       [](ScsiPassThroughDirect32& b, std::vector<std::uint8_t>&) { b.DataBuffer = 1000; }},
      {"data inside the block",
       [](ScsiPassThroughDirect32& b, std::vector<std::uint8_t>&) { b.DataBuffer = 4; }},
      {"more sense than asked",
       [](ScsiPassThroughDirect32& b, std::vector<std::uint8_t>&) { b.SenseInfoLength = 200; }},
      {"sense past the end",
       [](ScsiPassThroughDirect32& b, std::vector<std::uint8_t>&) {
         b.SenseInfoLength = 4;
         // Chosen to wrap: 0xfffffffe + 4 is 2 in 32 bits, so a bounds check that adds in that
         // width would accept it.
         b.SenseInfoOffset = 0xfffffffe;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> cdb = {0x12, 0, 0, 0, 8, 0}, data(8), sense(32);
    sg_io_hdr_t h = Header(cdb, SG_DXFER_FROM_DEV, data, sense);
    PassThroughPlan plan;
    ASSERT_EQ(PlanPassThrough(h, {}, 65536, &plan), 0);
    std::vector<std::uint8_t> reply = Reply(plan, 0, {}, {1, 2, 3, 4, 5, 6, 7, 8});
    ScsiPassThroughDirect32 block;
    std::memcpy(&block, reply.data(), kBlock);
    c.spoil(block, reply);
    // The short reply now has 10 bytes, so writing the block back would run past its end.
    if (reply.size() >= kBlock) std::memcpy(reply.data(), &block, kBlock);
    CompleteFromReply(plan, reply, &h);
    EXPECT_EQ(h.host_status, kDidError);
    EXPECT_EQ(h.info, SG_INFO_CHECK);
    // Nothing from a malformed reply counts as transferred, so the residue is the full length.
    EXPECT_EQ(h.resid, 8);
  }
}

TEST(HostStatusTest, GoneTargetsAndAdaptersAreNoConnect) {
  // Results meaning that the target or its host side has gone, including a pipe that breaks or an
  // operation aborted midway, all map to no connection. A time-out keeps a status of its own, and
  // the other failures here become a general host error.
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {ERROR_SUCCESS, kDidOk},
      {1167, kDidNoConnect},  // no virtual library at the target
      {ERROR_FILE_NOT_FOUND, kDidNoConnect},
      {ERROR_BROKEN_PIPE, kDidNoConnect},
      {ERROR_OPERATION_ABORTED, kDidNoConnect},
      {ERROR_SEM_TIMEOUT, kDidTimeOut},
      {ERROR_INVALID_PARAMETER, kDidError},
      {1117, kDidError},
  };
  for (const auto& [result, status] : cases) {
    SCOPED_TRACE(result);
    EXPECT_EQ(HostStatusForResult(result), status);
  }
}

// A command not completed never reads as one that was: no SCSI status, no
// data, and for a time-out the driver's time-out as well.
TEST(HostStatusTest, UncompletedCommandsSayWhatHappened) {
  for (const std::uint16_t host_status : {kDidNoConnect, kDidTimeOut, kDidError}) {
    SCOPED_TRACE(host_status);
    std::vector<std::uint8_t> cdb = {0xA5, 0, 0, 0, 0, 0x20, 0, 0x01, 0, 0, 0, 0}, data(16),
                              sense(32);
    sg_io_hdr_t h = Header(cdb, SG_DXFER_FROM_DEV, data, sense);
    // A leftover CHECK CONDITION from an earlier use of the header, to show that completion clears
    // it.
    h.status = 0x02;
    CompleteWithHostStatus(host_status, &h);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.host_status, host_status);
    EXPECT_EQ(h.driver_status, host_status == kDidTimeOut ? kDriverTimeout : 0);
    // The residue equals the whole buffer, which tells the caller that none of its 16 bytes are
    // data from the device.
    EXPECT_EQ(h.resid, 16);
    EXPECT_EQ(h.sb_len_wr, 0);
    EXPECT_EQ(h.info, SG_INFO_CHECK);
  }
}

}  // namespace
}  // namespace tessera::sg_bridge
