#include "port_driver/test_worker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "platform/device_io.h"
#include "platform/last_error.h"
#include "port_driver/remote_device_port.h"

namespace tessera::vhbadrv::testing {

void CannedAnswer(DriverBuffer* record) {
  record->Status = 0;
  if (record->IoControlCode == IOCTL_SCSI_GET_INQUIRY_DATA) {
    for (std::uint32_t i = 0; i < kInquiryAnswerSize; ++i) {
      record->IoBuffer[i] = DataPattern(i, 0);
    }
    record->ReturnedLength = kInquiryAnswerSize;
    return;
  }
  if (record->IoControlCode == IOCTL_SCSI_GET_CAPABILITIES) {
    IoScsiCapabilities caps{};
    caps.Length = sizeof(caps);
    caps.MaximumTransferLength = 0x10000;
    std::memcpy(record->IoBuffer, &caps, sizeof(caps));
    record->ReturnedLength = sizeof(caps);
    return;
  }
  ScsiPassThroughDirect32 block;
  std::memcpy(&block, record->IoBuffer, sizeof(block));
  std::uint8_t* sense = record->IoBuffer + block.SenseInfoOffset;
  std::uint8_t* data = record->IoBuffer + block.DataBuffer;
  record->ReturnedLength = record->InBufferLength;
  switch (block.Cdb[0]) {
    case 0xFE:
      record->Status = 1;
      block.ScsiStatus = 0;
      break;
    case 0xFD:
      record->Status = 1167;
      block.ScsiStatus = 0;
      break;
    case 0xFF:
      block.ScsiStatus = 2;
      std::memcpy(sense, kFixedSense, std::min<std::size_t>(block.SenseInfoLength, 18));
      record->Status = 2;
      record->ReturnedLength = 108;
      break;
    case 0xEE:
      block.ScsiStatus = 2;
      std::memcpy(sense, data, std::min(block.SenseInfoLength * 1u, block.DataTransferLength));
      record->Status = 2;
      break;
    default:
      block.ScsiStatus = 0;
      if (block.DataIn == SCSI_IOCTL_DATA_IN) {
        for (std::uint32_t i = 0; i < block.DataTransferLength; ++i) {
          data[i] = DataPattern(i, block.TargetId);
        }
        block.DataTransferLength -= std::min<std::uint32_t>(block.Cdb[2], block.DataTransferLength);
      }
      break;
  }
  std::memcpy(record->IoBuffer, &block, sizeof(block));
}

DWORD RunWorker(std::string_view port_device_path, const std::function<void(DriverBuffer*)>& answer,
                int max_requests) {
  platform::DeviceHandle port = platform::CreateFile(port_device_path);
  if (!port) return GetLastError();
  auto record = std::make_unique<DriverBuffer>();
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(record.get()), kDriverBufferSize);
  // As the request worker does: the first request with a wait of its own,
  // each later one with the answer to the one before; the last answer alone.
  DWORD returned = 0;
  std::memset(record.get(), 0, kDriverBufferSize);
  if (max_requests == 0) return ERROR_SUCCESS;
  if (!platform::DeviceIoControl(port, rdp::IOCTL_THREAD_WAIT_FOR_COMMAND, bytes, bytes,
                                 &returned)) {
    return GetLastError();
  }
  for (int done = 1;; ++done) {
    answer(record.get());
    if (max_requests >= 0 && done == max_requests) {
      if (!platform::DeviceIoControl(port, rdp::IOCTL_THREAD_RESULTS_AVAILABLE, bytes, {},
                                     &returned)) {
        return GetLastError();
      }
      break;
    }
    if (!platform::DeviceIoControl(port, rdp::IOCTL_THREAD_RESULTS_AND_WAIT, bytes, bytes,
                                   &returned)) {
      return GetLastError();
    }
    std::memset(bytes.data() + returned, 0, bytes.size() - returned);
  }
  return ERROR_SUCCESS;
}

}  // namespace tessera::vhbadrv::testing
