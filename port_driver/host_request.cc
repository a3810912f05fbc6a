#include "port_driver/host_request.h"

#include <algorithm>
#include <cstring>

namespace tessera::vhbadrv {
namespace {

constexpr std::uint8_t kCheckCondition = 0x02;
constexpr std::uint32_t kBlockSize = sizeof(ScsiPassThroughDirect32);

void CopyUid(std::string_view uid, DriverBuffer* record) {
  std::size_t n = std::min(uid.size(), sizeof(record->AdapterUid) - 1);
  std::memcpy(record->AdapterUid, uid.data(), n);
}

}  // namespace

bool IsHostCode(std::uint32_t code) {
  return code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_SCSI_GET_INQUIRY_DATA ||
         code == IOCTL_SCSI_GET_CAPABILITIES;
}

DWORD BuildHostRequest(std::uint32_t code, std::span<const std::uint8_t> input,
                       std::uint32_t out_capacity, std::string_view uid, BuiltRequest* built) {
  if (!IsHostCode(code)) return ERROR_INVALID_FUNCTION;
  // Only the part that carries the request is cleared: the rest is never
  // sent, and an answer's is cleared as far as the reply reads (per request
  // a whole record would be a 128 KiB memset).
  if (!built->record) built->record = std::make_unique_for_overwrite<DriverBuffer>();
  std::memset(built->record.get(), 0, kDriverBufferHeaderSize + kDriverDataOffset);
  DriverBuffer& record = *built->record;
  record.IoControlCode = code;
  CopyUid(uid, &record);
  built->record_length = kDriverBufferHeaderSize;
  if (code != IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    if (!input.empty()) return ERROR_INVALID_PARAMETER;
    built->timeout_seconds = kAdapterQueryTimeoutSeconds;
    return ERROR_SUCCESS;
  }

  if (input.size() < kBlockSize) return ERROR_INVALID_PARAMETER;
  ScsiPassThroughDirect32& block = built->block;
  std::memcpy(&block, input.data(), kBlockSize);
  if (block.Length != kBlockSize || block.CdbLength == 0 || block.CdbLength > sizeof(block.Cdb) ||
      block.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED ||
      block.DataTransferLength > kDriverDataCapacity ||
      (block.DataIn == SCSI_IOCTL_DATA_UNSPECIFIED && block.DataTransferLength != 0) ||
      block.SenseInfoLength > kDriverSenseCapacity) {
    return ERROR_INVALID_PARAMETER;
  }
  const bool data_out = block.DataIn == SCSI_IOCTL_DATA_OUT;
  const bool data_in = block.DataIn == SCSI_IOCTL_DATA_IN;
  const std::uint64_t expected_in = kBlockSize + (data_out ? block.DataTransferLength : 0);
  const std::uint64_t needed_out =
      std::uint64_t{kBlockSize} + block.SenseInfoLength + (data_in ? block.DataTransferLength : 0);
  if (input.size() != expected_in || out_capacity < needed_out) return ERROR_INVALID_PARAMETER;

  ScsiPassThroughDirect32 to_worker = block;
  to_worker.ScsiStatus = 0;
  to_worker.SenseInfoOffset = kDriverSenseOffset;
  to_worker.DataBuffer = kDriverDataOffset;
  std::memcpy(record.IoBuffer, &to_worker, kBlockSize);
  if (data_out && block.DataTransferLength > 0) {
    std::memcpy(record.IoBuffer + kDriverDataOffset, input.data() + kBlockSize,
                block.DataTransferLength);
  }
  record.InBufferLength = static_cast<std::uint32_t>(input.size());
  built->record_length = static_cast<std::uint32_t>(kDriverBufferHeaderSize + kDriverDataOffset +
                                                    (data_out ? block.DataTransferLength : 0));
  built->timeout_seconds = block.TimeOutValue == 0
                               ? kDefaultTimeoutSeconds
                               : std::min(block.TimeOutValue, kMaxTimeoutSeconds);
  return ERROR_SUCCESS;
}

std::size_t AnswerExtent(const BuiltRequest& request) {
  if (request.record->IoControlCode != IOCTL_SCSI_PASS_THROUGH_DIRECT) return kDriverBufferSize;
  const bool data_in = request.block.DataIn == SCSI_IOCTL_DATA_IN;
  return kDriverBufferHeaderSize + kDriverDataOffset +
         (data_in ? request.block.DataTransferLength : 0);
}

std::vector<std::uint8_t> ShapeHostReply(const BuiltRequest& request, const DriverBuffer& answer,
                                         std::uint32_t out_capacity, DWORD* result) {
  std::vector<std::uint8_t> out;
  if (request.record->IoControlCode != IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    if (answer.Status != 0) {
      *result = answer.Status;
      return out;
    }
    if (answer.ReturnedLength > kIoBufferSize) {
      *result = ERROR_IO_DEVICE;
      return out;
    }
    std::uint32_t n = std::min(answer.ReturnedLength, out_capacity);
    out.assign(answer.IoBuffer, answer.IoBuffer + n);
    *result = n < answer.ReturnedLength ? ERROR_MORE_DATA : ERROR_SUCCESS;
    return out;
  }

  ScsiPassThroughDirect32 worker_block;
  std::memcpy(&worker_block, answer.IoBuffer, kBlockSize);
  if (answer.Status != 0 && worker_block.ScsiStatus == 0) {
    *result =
        answer.Status == kErrorDeviceNotConnected ? kErrorDeviceNotConnected : ERROR_IO_DEVICE;
    return out;
  }
  ScsiPassThroughDirect32 reply = request.block;
  reply.ScsiStatus = worker_block.ScsiStatus;
  std::uint32_t transferred =
      request.block.DataIn == SCSI_IOCTL_DATA_UNSPECIFIED
          ? 0
          : std::min(worker_block.DataTransferLength, request.block.DataTransferLength);
  // The worker says how much sense it wrote; never more than the host's area.
  std::uint8_t sense = reply.ScsiStatus == kCheckCondition
                           ? std::min(request.block.SenseInfoLength, worker_block.SenseInfoLength)
                           : 0;
  reply.DataTransferLength = transferred;
  reply.SenseInfoLength = sense;
  reply.SenseInfoOffset = kBlockSize;
  reply.DataBuffer = kBlockSize + sense;
  std::uint32_t data = request.block.DataIn == SCSI_IOCTL_DATA_IN ? transferred : 0;
  out.resize(kBlockSize + sense + data);
  std::memcpy(out.data(), &reply, kBlockSize);
  std::memcpy(out.data() + kBlockSize, answer.IoBuffer + kDriverSenseOffset, sense);
  std::memcpy(out.data() + kBlockSize + sense, answer.IoBuffer + kDriverDataOffset, data);
  *result = ERROR_SUCCESS;
  return out;
}

}  // namespace tessera::vhbadrv
