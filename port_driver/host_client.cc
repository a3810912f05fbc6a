#include "port_driver/host_client.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "port_driver/host_request.h"

namespace tessera::scsi_host {

namespace {

std::chrono::milliseconds Scaled(std::uint32_t seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(static_cast<double>(seconds) * platform::TimeScale()));
}

std::chrono::milliseconds QueryDeadline() {
  return Scaled(vhbadrv::kAdapterQueryTimeoutSeconds) + HostDeadlineMargin();
}

}  // namespace

std::chrono::milliseconds HostDeadlineMargin() {
  return std::max(Scaled(5), std::chrono::milliseconds(500));
}

std::chrono::milliseconds PassThroughDeadline(std::uint32_t timeout_seconds) {
  const std::uint32_t seconds = timeout_seconds == 0
                                    ? vhbadrv::kDefaultTimeoutSeconds
                                    : std::min(timeout_seconds, vhbadrv::kMaxTimeoutSeconds);
  return Scaled(seconds) + HostDeadlineMargin();
}

DWORD HostAdapter::Call(DWORD code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        DWORD* returned, std::chrono::milliseconds limit) {
  return platform::DeviceIoControlWithin(handle_, code, in, out, returned, limit) ? ERROR_SUCCESS
                                                                                  : GetLastError();
}

DWORD HostAdapter::Open(unsigned port_number) {
  handle_ = platform::CreateFile("\\\\.\\Scsi" + std::to_string(port_number) + ":");
  return handle_.valid() ? ERROR_SUCCESS : GetLastError();
}

DWORD HostAdapter::PassThrough(const ScsiCommand& command, std::span<std::uint8_t> data,
                               ScsiResult* result) {
  if (command.cdb.empty() || command.cdb.size() > 16 ||
      (command.direction == Direction::kNone && !data.empty())) {
    return ERROR_INVALID_PARAMETER;
  }
  constexpr std::size_t kBlock = sizeof(ScsiPassThroughDirect32);
  ScsiPassThroughDirect32 block{};
  block.Length = kBlock;
  block.PathId = command.path_id;
  block.TargetId = command.target_id;
  block.Lun = command.lun;
  block.CdbLength = static_cast<std::uint8_t>(command.cdb.size());
  block.SenseInfoLength = command.sense_length;
  block.DataIn = static_cast<std::uint8_t>(command.direction);
  block.DataTransferLength = static_cast<std::uint32_t>(data.size());
  block.TimeOutValue = command.timeout_seconds;
  std::memcpy(block.Cdb, command.cdb.data(), command.cdb.size());

  const bool out = command.direction == Direction::kOut;
  const bool in = command.direction == Direction::kIn;
  std::vector<std::uint8_t> request(kBlock + (out ? data.size() : 0));
  std::memcpy(request.data(), &block, kBlock);
  if (out && !data.empty()) std::memcpy(request.data() + kBlock, data.data(), data.size());
  std::vector<std::uint8_t> reply(kBlock + command.sense_length + (in ? data.size() : 0));
  DWORD returned = 0;
  if (DWORD rc = Call(IOCTL_SCSI_PASS_THROUGH_DIRECT, request, reply, &returned,
                      PassThroughDeadline(command.timeout_seconds));
      rc != ERROR_SUCCESS) {
    return rc;
  }
  if (returned < kBlock) return ERROR_INVALID_DATA;
  ScsiPassThroughDirect32 answer;
  std::memcpy(&answer, reply.data(), kBlock);
  // The offsets come from the device: check them against what arrived.
  const std::uint64_t sense_end = std::uint64_t{answer.SenseInfoOffset} + answer.SenseInfoLength;
  const std::uint32_t data_bytes = in ? answer.DataTransferLength : 0;
  const std::uint64_t data_end = std::uint64_t{answer.DataBuffer} + data_bytes;
  if (answer.SenseInfoLength > command.sense_length || sense_end > returned ||
      answer.DataTransferLength > data.size() || data_end > returned) {
    return ERROR_INVALID_DATA;
  }
  result->scsi_status = answer.ScsiStatus;
  result->transferred = answer.DataTransferLength;
  result->sense.assign(reply.begin() + answer.SenseInfoOffset,
                       reply.begin() + static_cast<std::ptrdiff_t>(sense_end));
  if (data_bytes > 0) std::memcpy(data.data(), reply.data() + answer.DataBuffer, data_bytes);
  return ERROR_SUCCESS;
}

DWORD HostAdapter::GetInquiryData(std::vector<std::uint8_t>* data, std::uint32_t capacity) {
  std::vector<std::uint8_t> reply(capacity);
  DWORD returned = 0;
  if (DWORD rc = Call(IOCTL_SCSI_GET_INQUIRY_DATA, {}, reply, &returned, QueryDeadline());
      rc != ERROR_SUCCESS) {
    return rc;
  }
  reply.resize(returned);
  *data = std::move(reply);
  return ERROR_SUCCESS;
}

DWORD HostAdapter::GetCapabilities(IoScsiCapabilities* capabilities) {
  std::uint8_t reply[sizeof(IoScsiCapabilities)] = {};
  DWORD returned = 0;
  if (DWORD rc = Call(IOCTL_SCSI_GET_CAPABILITIES, {}, reply, &returned, QueryDeadline());
      rc != ERROR_SUCCESS) {
    return rc;
  }
  if (returned != sizeof(reply)) return ERROR_INVALID_DATA;
  std::memcpy(capabilities, reply, sizeof(reply));
  return ERROR_SUCCESS;
}

}  // namespace tessera::scsi_host
