/*
 * Turns a test's request into the driver's record, runs the entry on it and turns the record back
 * into plain vectors. The pass-through block sits at the start of IoBuffer, with sense and data at
 * fixed offsets that building and reading share, so both sides must change together. The CDB
 * makers write multi-byte fields high byte first, and the Be readers take answers apart in that
 * order.
 */
#include "emulation/testing/scsi_request.h"

#include <algorithm>
#include <cstring>

#include "emulation/request_entry.h"

namespace tessera::emulation::testing {

ScsiRequest Request(std::vector<std::uint8_t> cdb, std::uint32_t data_in_length,
                    std::uint8_t target_id) {
  ScsiRequest request;
  request.cdb = std::move(cdb);
  request.data_in_length = data_in_length;
  request.target_id = target_id;
  return request;
}

std::unique_ptr<DriverBuffer> MakePassThroughBuffer(const ScsiRequest& request) {
  auto buffer = std::make_unique<DriverBuffer>();
  std::memset(buffer.get(), 0, sizeof(DriverBuffer));
  buffer->IoControlCode = IOCTL_SCSI_PASS_THROUGH_DIRECT;
  std::memcpy(buffer->AdapterUid, request.uid.data(),
              std::min(request.uid.size(), sizeof(buffer->AdapterUid)));

  ScsiPassThroughDirect32 block{};
  block.Length = sizeof(block);
  block.PathId = request.path_id;
  block.TargetId = request.target_id;
  block.Lun = request.lun;
  // The length is that of the given CDB even when only 16 bytes of it are copied below: a 20-byte
  // CDB sends length 20.
  block.CdbLength = static_cast<std::uint8_t>(request.cdb.size());
  block.SenseInfoLength = request.sense_length;
  // data_out decides the direction: when it holds bytes, the request is data-out with their count
  // as transfer length, and data_in_length is ignored.
  block.DataIn = request.data_out.empty() ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  block.DataTransferLength = request.data_out.empty()
                                 ? request.data_in_length
                                 : static_cast<std::uint32_t>(request.data_out.size());
  block.TimeOutValue = 60;
  block.DataBuffer = kDriverDataOffset;
  block.SenseInfoOffset = kDriverSenseOffset;
  std::copy_n(request.cdb.begin(), std::min<std::size_t>(request.cdb.size(), 16), block.Cdb);
  std::memcpy(buffer->IoBuffer, &block, sizeof(block));
  if (!request.data_out.empty()) {
    std::memcpy(buffer->IoBuffer + kDriverDataOffset, request.data_out.data(),
                request.data_out.size());
  }
  // Data-in counts here too: a 36-byte read gives kDriverDataOffset + 36.
  buffer->InBufferLength = kDriverDataOffset + block.DataTransferLength;
  return buffer;
}

ScsiAnswer ReadAnswer(const DriverBuffer& buffer) {
  ScsiPassThroughDirect32 block;
  std::memcpy(&block, buffer.IoBuffer, sizeof(block));
  ScsiAnswer answer;
  answer.status = buffer.Status;
  answer.returned_length = buffer.ReturnedLength;
  answer.scsi_status = block.ScsiStatus;
  const std::uint8_t* sense = buffer.IoBuffer + kDriverSenseOffset;
  // The length comes from the block as it stands after the call, so a sense length changed there
  // changes how much is copied.
  answer.sense.assign(sense, sense + block.SenseInfoLength);
  // Capped so that a transfer length above the data area's capacity does not read past it.
  const std::uint32_t n = std::min(block.DataTransferLength, kDriverDataCapacity);
  const std::uint8_t* data = buffer.IoBuffer + kDriverDataOffset;
  answer.data.assign(data, data + n);
  return answer;
}

ScsiAnswer Send(const ScsiRequest& request) {
  auto buffer = MakePassThroughBuffer(request);
  CHGEMUConvertDriverBufferToIOCTL(buffer.get());
  return ReadAnswer(*buffer);
}

std::vector<std::uint8_t> MoveMediumCdb(std::uint16_t transport, std::uint16_t source,
                                        std::uint16_t destination) {
  return {0xA5,
          0,
          static_cast<std::uint8_t>(transport >> 8),
          static_cast<std::uint8_t>(transport),
          static_cast<std::uint8_t>(source >> 8),
          static_cast<std::uint8_t>(source),
          static_cast<std::uint8_t>(destination >> 8),
          static_cast<std::uint8_t>(destination),
          0,
          0,
          0,
          0};
}

std::vector<std::uint8_t> ReadElementStatusCdb(std::uint8_t type, std::uint16_t start,
                                               std::uint16_t count, std::uint32_t allocation,
                                               bool voltag) {
  // Byte 1 shares the volume tag bit with the element type, so type 2 with voltag gives 0x12. The
  // allocation length has 24 bits; higher bits are dropped.
  return {0xB8,
          static_cast<std::uint8_t>((voltag ? 0x10 : 0) | type),
          static_cast<std::uint8_t>(start >> 8),
          static_cast<std::uint8_t>(start),
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count),
          0,
          static_cast<std::uint8_t>(allocation >> 16),
          static_cast<std::uint8_t>(allocation >> 8),
          static_cast<std::uint8_t>(allocation),
          0,
          0};
}

std::vector<std::uint8_t> ModeSenseCdb(std::uint8_t page, std::uint8_t allocation, bool dbd) {
  // page fills byte 2 whole, so a caller can set the page control bits above the page code.
  return {0x1A, static_cast<std::uint8_t>(dbd ? 0x08 : 0), page, 0, allocation, 0};
}

std::uint16_t Be16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // at() throws on a short answer instead of reading past it. Bytes 0x01 0x2C give 300.
  return static_cast<std::uint16_t>((bytes.at(at) << 8) | bytes.at(at + 1));
}

std::uint32_t Be24(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes.at(at)} << 16) | (std::uint32_t{bytes.at(at + 1)} << 8) |
         bytes.at(at + 2);
}

}  // namespace tessera::emulation::testing
