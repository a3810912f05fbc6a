// The request entry: I/O control dispatch, the operation codes it accepts,
// the checks of the request's own offsets and lengths, and the lookups.
#include "emulation/request_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulation/testing/scsi_request.h"
#include "emulation/testing/simulated_split_library.h"

namespace tessera::emulation {
namespace {

using testing::Request;
using testing::ScsiAnswer;
using testing::ScsiRequest;
using testing::Send;

const std::vector<std::uint8_t> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
// Byte 4 is the allocation length, 36 bytes, which matches the size of the answer for a missing
// logical unit.
const std::vector<std::uint8_t> kInquiry = {0x12, 0, 0, 0, 36, 0};

// GoogleTest constructs the fixture anew for each test, so every test starts its own library_. A
// failed start ends the test before its body, with the library's output as the message.
class RequestEntryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(library_.Start()) << library_.Output(); }

  testing::SimulatedSplitLibrary library_;
};

TEST_F(RequestEntryTest, AdapterRequestsAreAnsweredFromTheDescription) {
  EmulatorState& state = ChgemuState();
  // Static because the shared state keeps only a pointer to it, and that state outlives the test
  // body.
  static std::uint8_t bus_info[kInquiryDataAnswerSize];
  for (std::size_t i = 0; i < sizeof(bus_info); ++i) bus_info[i] = static_cast<std::uint8_t>(i);
  auto capabilities = std::make_unique<IoScsiCapabilities>();
  capabilities->Length = sizeof(IoScsiCapabilities);
  capabilities->MaximumTransferLength = 0xFFF000;

  struct Case {
    const char* name;
    std::uint32_t code;
    bool described;
    std::uint32_t status;
    std::uint32_t returned_length;  // 77: left as it was
  };
  // The sizes 1024 and 24 are written as numbers, so a change to kInquiryDataAnswerSize or to the
  // layout of IoScsiCapabilities fails here instead of passing unnoticed.
  const Case cases[] = {
      {"inquiry data", IOCTL_SCSI_GET_INQUIRY_DATA, true, 0, 1024},
      {"capabilities", IOCTL_SCSI_GET_CAPABILITIES, true, 0, 24},
      {"inquiry data before start-up", IOCTL_SCSI_GET_INQUIRY_DATA, false, 0, 77},
      {"capabilities before start-up", IOCTL_SCSI_GET_CAPABILITIES, false, 0, 77},
      {"miniport", IOCTL_SCSI_MINIPORT, true, 1, 77},
      {"unknown code", 0x12345, true, 0, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both descriptions are set or cleared in every round, because the state is shared and would
    // otherwise carry over from the case before.
    if (c.described) {
      state.Capabilities = std::make_unique<IoScsiCapabilities>(*capabilities);
      state.PortConfig = std::make_unique<RemoteDevicePortConfig>();
      state.PortConfig->AdapterBusInfo = bus_info;
    } else {
      state.Capabilities.reset();
      state.PortConfig.reset();
    }
    auto buffer = std::make_unique<DriverBuffer>();
    std::memset(buffer.get(), 0, sizeof(DriverBuffer));
    buffer->IoControlCode = c.code;
    // Markers that none of the answers uses: Status 99 must be replaced in every case, while 77
    // survives wherever no data is returned.
    buffer->ReturnedLength = 77;
    buffer->Status = 99;
    auto before = std::make_unique<DriverBuffer>(*buffer);

    EXPECT_EQ(CHGEMUConvertDriverBufferToIOCTL(buffer.get()), 0u);
    EXPECT_EQ(buffer->Status, c.status);
    EXPECT_EQ(buffer->ReturnedLength, c.returned_length);
    // The returned length selects the comparison. For 77 the whole IoBuffer must equal the copy
    // taken before the call, which proves that nothing was written.
    if (c.returned_length == 1024) {
      EXPECT_EQ(std::memcmp(buffer->IoBuffer, bus_info, 1024), 0);
    } else if (c.returned_length == 24) {
      EXPECT_EQ(std::memcmp(buffer->IoBuffer, capabilities.get(), 24), 0);
    } else {
      EXPECT_EQ(std::memcmp(buffer->IoBuffer, before->IoBuffer, sizeof(buffer->IoBuffer)), 0);
    }
  }
  // Adapter requests are answered without any command to the physical library.
  EXPECT_TRUE(library_.Log().empty());
}

TEST_F(RequestEntryTest, UnsupportedOperationCodeIsRefusedWithValidSense) {
  // 0x08 has no row in kCommands, so PassThroughDispatch refuses it before CommandDispatch runs.
  // This is why ReturnedLength stays 77 here instead of becoming 108 as for other failed commands.
  auto buffer = testing::MakePassThroughBuffer(Request({0x08, 0, 0, 0, 1, 0}, 512));
  buffer->ReturnedLength = 77;
  CHGEMUConvertDriverBufferToIOCTL(buffer.get());
  const ScsiAnswer answer = testing::ReadAnswer(*buffer);

  EXPECT_EQ(answer.scsi_status, 2);
  EXPECT_EQ(answer.status, 1u);
  EXPECT_EQ(answer.returned_length, 77u);
  // 0x70 marks current sense in fixed format. Byte 7 counts the bytes after it: 18 - 8 = 10.
  EXPECT_EQ(answer.sense[0], 0x70);
  EXPECT_EQ(answer.sense[7], 10);
  EXPECT_EQ(answer.key(), kSenseKeyIllegalRequest);
  EXPECT_EQ(answer.asc(), 0x20);
  EXPECT_EQ(answer.ascq(), 0x00);
  EXPECT_TRUE(library_.Log().empty());
}

TEST_F(RequestEntryTest, ReturnedLengthIsTheInputOnSuccessAnd108OnFailure) {
  auto buffer = testing::MakePassThroughBuffer(Request(kTestUnitReady));
  // An arbitrary number that no structure size would produce by chance, so finding it in
  // ReturnedLength shows that it was copied from InBufferLength.
  buffer->InBufferLength = 4242;
  CHGEMUConvertDriverBufferToIOCTL(buffer.get());
  EXPECT_EQ(buffer->Status, 0u);
  EXPECT_EQ(buffer->ReturnedLength, 4242u);

  // Element type 5 does not exist: refused by the handler.
  const ScsiAnswer failed = Send(Request({0xB8, 0x05, 0, 0, 0, 1, 0, 0, 0, 64, 0, 0}, 64, 1));
  EXPECT_NE(failed.status, 0u);
  // The handler's nonzero result, whatever its value, is mapped to the fixed failure length.
  EXPECT_EQ(failed.returned_length, kFailedReturnedLength);
  EXPECT_EQ(failed.scsi_status, 2);
  EXPECT_EQ(failed.sense[0], 0x70);
  // Only the good one reached the library.
  EXPECT_EQ(library_.Log().size(), 1u);
}

TEST_F(RequestEntryTest, NothingIsCarriedOutBeforeStartUp) {
  // With this state CommandDispatch returns 0 at its first line, so the move below looks
  // successful to the host, with the full ReturnedLength. Only the empty log shows that nothing
  // was moved.
  ChgemuState().RunState = 0;
  auto buffer = testing::MakePassThroughBuffer(Request(testing::MoveMediumCdb(0, 0x20, 0x10)));
  CHGEMUConvertDriverBufferToIOCTL(buffer.get());
  const ScsiAnswer answer = testing::ReadAnswer(*buffer);
  EXPECT_EQ(answer.status, 0u);
  EXPECT_EQ(answer.scsi_status, 0);
  EXPECT_EQ(answer.returned_length, buffer->InBufferLength);
  EXPECT_TRUE(library_.Log().empty());
}

TEST_F(RequestEntryTest, AdapterUidMatchesWithoutRegardToCase) {
  ScsiRequest lower = Request(kTestUnitReady, 0, 1);
  lower.uid = "tessera_uid_0";
  const ScsiAnswer answer = Send(lower);
  EXPECT_EQ(answer.status, 0u);
  EXPECT_EQ(answer.scsi_status, 0);
  // One entry is the baseline: the count must still be 1 after the request with the other UID,
  // which shows that it never got to the library.
  ASSERT_EQ(library_.Log().size(), 1u);

  ScsiRequest other_adapter = Request(kTestUnitReady);
  other_adapter.uid = "TESSERA_UID_1";
  const ScsiAnswer other = Send(other_adapter);
  // The request goes to LUN 0, so the failed lookup is not tried again and the answer is no
  // device.
  EXPECT_EQ(other.status, kNoDeviceStatus);
  EXPECT_EQ(library_.Log().size(), 1u);
}

// A target without a virtual library is no device (a selection time-out for
// the host), not a broken robot; another LUN of a virtual changer's target
// is a logical unit that is not there.
TEST_F(RequestEntryTest, TargetsAndLunsWithoutAVirtualLibrary) {
  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint8_t lun;
    std::vector<std::uint8_t> cdb;
    std::uint32_t status;
    std::uint8_t scsi_status;
    std::uint8_t key, asc;
  };
  // Target 9 has no library at all, while target 1 has one at LUN 0 only. The same INQUIRY
  // therefore ends as no device in one case and as good status with qualifier 3 in the other.
  const Case cases[] = {
      {"TEST UNIT READY to an empty target", 9, 0, kTestUnitReady, kNoDeviceStatus, 0, 0, 0},
      {"INQUIRY to an empty target", 9, 0, kInquiry, kNoDeviceStatus, 0, 0, 0},
      {"INQUIRY to LUN 1", 1, 1, kInquiry, 0, 0, 0, 0},
      {"TEST UNIT READY to LUN 1", 1, 1, kTestUnitReady, 2, 2, kSenseKeyIllegalRequest, 0x25},
      {"REQUEST SENSE to LUN 1", 1, 1, {0x03, 0, 0, 0, 18, 0}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data area follows the CDB: none for TEST UNIT READY, otherwise the allocation length in
    // byte 4, which is 36 for INQUIRY and 18 for REQUEST SENSE.
    ScsiRequest request = Request(c.cdb, c.cdb[0] == 0 ? 0 : c.cdb[4], c.target);
    request.lun = c.lun;
    const ScsiAnswer answer = Send(request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.scsi_status, c.scsi_status);
    EXPECT_EQ(answer.key(), c.key);
    EXPECT_EQ(answer.asc(), c.asc);
    if (c.lun != 0 && c.cdb[0] == 0x12) {
      ASSERT_EQ(answer.data.size(), 36u);
      EXPECT_EQ(answer.data[0], 0x7F) << "peripheral qualifier 3, no device type";
    }
    if (c.lun != 0 && c.cdb[0] == 0x03) {
      ASSERT_EQ(answer.data.size(), 18u);
      // REQUEST SENSE delivers the sense as data, so code 0x25 is in byte 12 of the data area. The
      // command itself succeeded, and the sense area checked through key() and asc() stays zero.
      EXPECT_EQ(answer.data[12], 0x25);
    }
  }
  EXPECT_TRUE(library_.Log().empty());
}

// Offsets and lengths in the block come from outside: a request naming bytes
// outside the record, or over the block, is refused before anything is read
// or written, and nothing but its status and sense changes.
TEST_F(RequestEntryTest, RequestsThatDoNotFitTheRecordAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::uint32_t data_buffer;
    std::uint32_t data_length;
    std::uint32_t sense_offset;
    std::uint8_t sense_length;
    // False where the sense area itself is out of bounds: the refusal then shows only in
    // ScsiStatus and the header fields.
    bool sense_written;
  };
  // Offsets count from the start of IoBuffer. A data area of 36 bytes at end - 10 runs 26 bytes
  // over, and 32 bytes of sense at end - 4 run 28 over.
  const std::uint32_t end = static_cast<std::uint32_t>(kIoBufferSize);
  const auto res = testing::ReadElementStatusCdb(2, 0x20, 6, 0xFFFF);
  // In the wrapping case a 32-bit sum of offset and length would come out small: 0x20 + 0xFFFFFFF0
  // gives 0x10, which a plain comparison with the end would accept. Offsets 8 and 20 fall inside
  // the pass-through block at the start of IoBuffer.
  const Case cases[] = {
      {"data past the end", kInquiry, end - 10, 36, kDriverSenseOffset, 32, true},
      {"data starting beyond the record", kInquiry, end + 100, 36, kDriverSenseOffset, 32, true},
      {"data length wrapping round", res, kDriverDataOffset, 0xFFFFFFF0, kDriverSenseOffset, 32,
       true},
      {"data over the block", kInquiry, 8, 36, kDriverSenseOffset, 32, true},
      {"sense past the end", kInquiry, kDriverDataOffset, 36, end - 4, 32, false},
      {"sense over the block", res, kDriverDataOffset, 256, 20, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = testing::MakePassThroughBuffer(Request(c.cdb));
    ScsiPassThroughDirect32 block;
    std::memcpy(&block, buffer->IoBuffer, sizeof(block));
    block.DataBuffer = c.data_buffer;
    block.DataTransferLength = c.data_length;
    block.SenseInfoOffset = c.sense_offset;
    block.SenseInfoLength = c.sense_length;
    std::memcpy(buffer->IoBuffer, &block, sizeof(block));
    // Taken after the block was edited, so the comparison below sees only what the call changed.
    auto before = std::make_unique<DriverBuffer>(*buffer);

    CHGEMUConvertDriverBufferToIOCTL(buffer.get());

    EXPECT_EQ(buffer->Status, 2u);
    EXPECT_EQ(buffer->ReturnedLength, kFailedReturnedLength);
    EXPECT_EQ(buffer->IoBuffer[2], 2) << "ScsiStatus";
    std::size_t sense_bytes = 0;
    if (c.sense_written) {
      const std::uint8_t* sense = buffer->IoBuffer + c.sense_offset;
      // Byte 2 holds the sense key and byte 12 the additional sense code; 0x24 is INVALID FIELD IN
      // CDB.
      EXPECT_EQ(sense[2], kSenseKeyIllegalRequest);
      EXPECT_EQ(sense[12], 0x24);
      // The area offers 32 bytes but only kFixedSenseSize of them may change; the loop below still
      // checks the rest.
      sense_bytes = kFixedSenseSize;
    }
    // Apart from the header fields, ScsiStatus and the sense, the record is
    // as it was.
    for (std::size_t i = 0; i < sizeof(buffer->IoBuffer); ++i) {
      if (i == 2) continue;
      if (sense_bytes != 0 && i >= c.sense_offset && i < c.sense_offset + sense_bytes) continue;
      ASSERT_EQ(buffer->IoBuffer[i], before->IoBuffer[i]) << "byte " << i;
    }
  }
  EXPECT_TRUE(library_.Log().empty());
}

// An allocation length beyond the data area fills the data area only: the
// host receives no more than it has room for.
TEST_F(RequestEntryTest, DataInStopsAtTheDataArea) {
  // The CDB asks for up to 255 bytes while the data area holds 8, so the smaller limit has to win.
  auto buffer = testing::MakePassThroughBuffer(Request({0x12, 0, 0, 0, 255, 0}, 8));
  CHGEMUConvertDriverBufferToIOCTL(buffer.get());
  const ScsiAnswer answer = testing::ReadAnswer(*buffer);
  EXPECT_EQ(answer.status, 0u);
  EXPECT_EQ(answer.data[0], 0x08) << "a medium changer";
  const std::uint8_t* after = buffer->IoBuffer + kDriverDataOffset + 8;
  // The bytes behind the area must still be zero, as in the fresh buffer. An answer cut by the
  // allocation length alone could have run into them.
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(after[i], 0) << "byte " << i << " after the area";
}

}  // namespace
}  // namespace tessera::emulation
