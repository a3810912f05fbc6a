// The host side of a virtual SCSI adapter, as a host program uses it: open
// "\\.\ScsiN:", send SCSI commands (IOCTL_SCSI_PASS_THROUGH_DIRECT) and read
// the adapter's inquiry data and capabilities.
//
// Thread safety: one HostAdapter may be shared; its calls are serialised on
// its one connection. For requests side by side, open one per thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/device_io.h"
#include "platform/ntddscsi.h"
#include "platform/win32_types.h"

namespace tessera::scsi_host {

enum class Direction : std::uint8_t {
  kOut = SCSI_IOCTL_DATA_OUT,
  kIn = SCSI_IOCTL_DATA_IN,
  kNone = SCSI_IOCTL_DATA_UNSPECIFIED,
};

struct ScsiCommand {
  std::uint8_t path_id = 0;
  std::uint8_t target_id = 0;
  std::uint8_t lun = 0;
  std::vector<std::uint8_t> cdb;  // 1 to 16 bytes
  Direction direction = Direction::kNone;
  std::uint8_t sense_length = 32;     // sense bytes wanted on CHECK CONDITION
  std::uint32_t timeout_seconds = 0;  // 0: the adapter's default
};

struct ScsiResult {
  std::uint8_t scsi_status = 0;
  std::uint32_t transferred = 0;    // data bytes moved
  std::vector<std::uint8_t> sense;  // filled on CHECK CONDITION
};

class HostAdapter {
 public:
  HostAdapter() = default;

  // Opens the adapter "\\.\ScsiN:". ERROR_FILE_NOT_FOUND when no connected
  // port has that number.
  DWORD Open(unsigned port_number);
  bool is_open() const { return handle_.valid(); }
  void Close() { handle_.Close(); }

  // Sends one command. `data` is what a data-out command sends, or where a
  // data-in command's data goes (its size is the transfer length); empty for
  // no data. 0 when the adapter answered (the SCSI outcome is in *result),
  // else the I/O control error (*result then unspecified).
  DWORD PassThrough(const ScsiCommand& command, std::span<std::uint8_t> data, ScsiResult* result);

  // IOCTL_SCSI_GET_INQUIRY_DATA: the adapter bus information with its inquiry
  // entries, as many bytes as the adapter returns (up to `capacity`).
  DWORD GetInquiryData(std::vector<std::uint8_t>* data, std::uint32_t capacity = 4096);

  // IOCTL_SCSI_GET_CAPABILITIES.
  DWORD GetCapabilities(IoScsiCapabilities* capabilities);

 private:
  platform::DeviceHandle handle_;
};

}  // namespace tessera::scsi_host
