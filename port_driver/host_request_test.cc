#include "port_driver/host_request.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tessera::vhbadrv {
namespace {

constexpr std::uint32_t kBlock = sizeof(ScsiPassThroughDirect32);

ScsiPassThroughDirect32 Block(std::uint8_t data_in, std::uint32_t length, std::uint8_t sense = 18) {
  ScsiPassThroughDirect32 block{};
  block.Length = kBlock;
  block.CdbLength = 6;
  block.SenseInfoLength = sense;
  block.DataIn = data_in;
  block.DataTransferLength = length;
  block.Cdb[0] = 0x12;
  return block;
}

std::vector<std::uint8_t> Input(const ScsiPassThroughDirect32& block, std::size_t extra = 0) {
  std::vector<std::uint8_t> bytes(kBlock + extra, 0x5A);
  std::memcpy(bytes.data(), &block, kBlock);
  return bytes;
}

TEST(HostRequestTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t capacity;
    DWORD error;
  };
  auto with = [](auto change) {
    ScsiPassThroughDirect32 block = Block(SCSI_IOCTL_DATA_IN, 16);
    change(block);
    return Input(block);
  };
  const std::vector<Case> cases = {
      {"unknown code", 0x4D008, {}, 0, ERROR_INVALID_FUNCTION},
      {"query with input", IOCTL_SCSI_GET_CAPABILITIES, {1}, 24, ERROR_INVALID_PARAMETER},
      {"short block", IOCTL_SCSI_PASS_THROUGH_DIRECT, std::vector<std::uint8_t>(40), 200,
       ERROR_INVALID_PARAMETER},
      {"wrong Length", IOCTL_SCSI_PASS_THROUGH_DIRECT, with([](auto& b) { b.Length = 48; }), 200,
       ERROR_INVALID_PARAMETER},
      {"no cdb", IOCTL_SCSI_PASS_THROUGH_DIRECT, with([](auto& b) { b.CdbLength = 0; }), 200,
       ERROR_INVALID_PARAMETER},
      {"cdb too long", IOCTL_SCSI_PASS_THROUGH_DIRECT, with([](auto& b) { b.CdbLength = 17; }), 200,
       ERROR_INVALID_PARAMETER},
      {"unknown direction", IOCTL_SCSI_PASS_THROUGH_DIRECT, with([](auto& b) { b.DataIn = 3; }),
       200, ERROR_INVALID_PARAMETER},
      {"more data than the record holds", IOCTL_SCSI_PASS_THROUGH_DIRECT,
       with([](auto& b) { b.DataTransferLength = kDriverDataCapacity + 1; }), 1u << 20,
       ERROR_INVALID_PARAMETER},
      {"length without a direction", IOCTL_SCSI_PASS_THROUGH_DIRECT,
       with([](auto& b) { b.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED; }), 200, ERROR_INVALID_PARAMETER},
      {"data out missing", IOCTL_SCSI_PASS_THROUGH_DIRECT, Input(Block(SCSI_IOCTL_DATA_OUT, 16), 8),
       200, ERROR_INVALID_PARAMETER},
      {"data in with input data", IOCTL_SCSI_PASS_THROUGH_DIRECT,
       Input(Block(SCSI_IOCTL_DATA_IN, 16), 16), 200, ERROR_INVALID_PARAMETER},
      {"reply does not fit", IOCTL_SCSI_PASS_THROUGH_DIRECT, Input(Block(SCSI_IOCTL_DATA_IN, 16)),
       kBlock + 18 + 15, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRequest built;
    EXPECT_EQ(c.error, BuildHostRequest(c.code, c.input, c.capacity, "UID", &built));
  }
}

TEST(HostRequestTest, PassThroughRecordCarriesBlockAndData) {
  ScsiPassThroughDirect32 block = Block(SCSI_IOCTL_DATA_OUT, 4);
  block.DataBuffer = 0xFFFFFFF0;  // the host's values are not passed on
  block.SenseInfoOffset = 0xFFFFFFF0;
  std::vector<std::uint8_t> input = Input(block, 4);
  BuiltRequest built;
  ASSERT_EQ(ERROR_SUCCESS, BuildHostRequest(IOCTL_SCSI_PASS_THROUGH_DIRECT, input, kBlock + 18,
                                            "TESSERA_UID_0", &built));
  const DriverBuffer& record = *built.record;
  EXPECT_EQ(IOCTL_SCSI_PASS_THROUGH_DIRECT, record.IoControlCode);
  EXPECT_STREQ("TESSERA_UID_0", record.AdapterUid);
  EXPECT_EQ(kBlock + 4, record.InBufferLength);
  ScsiPassThroughDirect32 sent;
  std::memcpy(&sent, record.IoBuffer, kBlock);
  EXPECT_EQ(kDriverSenseOffset, sent.SenseInfoOffset);
  EXPECT_EQ(kDriverDataOffset, sent.DataBuffer);
  EXPECT_EQ(0x5A, record.IoBuffer[kDriverDataOffset + 3]);
  EXPECT_EQ(kDefaultTimeoutSeconds, built.timeout_seconds);

  block.TimeOutValue = 1000000;
  BuiltRequest capped;
  ASSERT_EQ(ERROR_SUCCESS, BuildHostRequest(IOCTL_SCSI_PASS_THROUGH_DIRECT, Input(block, 4),
                                            kBlock + 18, "U", &capped));
  EXPECT_EQ(kMaxTimeoutSeconds, capped.timeout_seconds);
}

TEST(HostRequestTest, PassThroughRepliesFollowTheWorkersAnswer) {
  struct Case {
    const char* name;
    std::uint32_t status;
    std::uint8_t scsi_status;
    std::uint32_t worker_length;
    DWORD result;
    std::uint32_t transferred;
    std::uint8_t sense;
  };
  const std::vector<Case> cases = {
      {"good, short transfer", 0, 0, 10, ERROR_SUCCESS, 10, 0},
      {"worker claims more than asked", 0, 0, 100000, ERROR_SUCCESS, 16, 0},
      {"check condition brings sense", 2, 2, 0, ERROR_SUCCESS, 0, 18},
      {"busy without sense", 8, 8, 0, ERROR_SUCCESS, 0, 0},
      {"failure without a status", 1, 0, 16, ERROR_IO_DEVICE, 0, 0},
      {"no device at the target", kErrorDeviceNotConnected, 0, 16, kErrorDeviceNotConnected, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRequest built;
    ASSERT_EQ(ERROR_SUCCESS,
              BuildHostRequest(IOCTL_SCSI_PASS_THROUGH_DIRECT, Input(Block(SCSI_IOCTL_DATA_IN, 16)),
                               kBlock + 18 + 16, "U", &built));
    auto answer = std::make_unique<DriverBuffer>(*built.record);
    ScsiPassThroughDirect32 worker;
    std::memcpy(&worker, answer->IoBuffer, kBlock);
    worker.ScsiStatus = c.scsi_status;
    worker.DataTransferLength = c.worker_length;
    worker.DataBuffer = 0xFFFFFF00;  // a worker's offsets are not trusted
    worker.SenseInfoOffset = 0xFFFFFF00;
    std::memcpy(answer->IoBuffer, &worker, kBlock);
    answer->Status = c.status;
    for (int i = 0; i < 18; ++i) answer->IoBuffer[kDriverSenseOffset + i] = 0x70 + i;
    for (int i = 0; i < 16; ++i) answer->IoBuffer[kDriverDataOffset + i] = i;

    DWORD result = 0xFFFF;
    std::vector<std::uint8_t> reply = ShapeHostReply(built, *answer, kBlock + 18 + 16, &result);
    EXPECT_EQ(c.result, result);
    if (c.result != ERROR_SUCCESS) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    ASSERT_EQ(kBlock + c.sense + c.transferred, reply.size());
    ScsiPassThroughDirect32 back;
    std::memcpy(&back, reply.data(), kBlock);
    EXPECT_EQ(c.scsi_status, back.ScsiStatus);
    EXPECT_EQ(c.transferred, back.DataTransferLength);
    EXPECT_EQ(c.sense, back.SenseInfoLength);
    EXPECT_EQ(kBlock, back.SenseInfoOffset);
    EXPECT_EQ(kBlock + c.sense, back.DataBuffer);
    if (c.sense > 0) {
      EXPECT_EQ(0x70, reply[back.SenseInfoOffset]);
    }
    if (c.transferred > 0) {
      EXPECT_EQ(c.transferred - 1, reply[back.DataBuffer + c.transferred - 1]);
    }
  }
}

TEST(HostRequestTest, AdapterQueryRepliesAreBounded) {
  struct Case {
    const char* name;
    std::uint32_t status;
    std::uint32_t returned;
    std::uint32_t capacity;
    DWORD result;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"fits", 0, 24, 24, ERROR_SUCCESS, 24},
      {"larger than the caller's buffer", 0, 1024, 100, ERROR_MORE_DATA, 100},
      {"larger than the record", 0, kIoBufferSize + 1, 4096, ERROR_IO_DEVICE, 0},
      {"worker's error", 1, 0, 24, ERROR_INVALID_FUNCTION, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRequest built;
    ASSERT_EQ(ERROR_SUCCESS,
              BuildHostRequest(IOCTL_SCSI_GET_INQUIRY_DATA, {}, c.capacity, "U", &built));
    auto answer = std::make_unique<DriverBuffer>(*built.record);
    answer->Status = c.status;
    answer->ReturnedLength = c.returned;
    DWORD result = 0xFFFF;
    EXPECT_EQ(c.size, ShapeHostReply(built, *answer, c.capacity, &result).size());
    EXPECT_EQ(c.result, result);
  }
}

}  // namespace
}  // namespace tessera::vhbadrv
