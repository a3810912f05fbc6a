// The host side of a virtual SCSI adapter, as a host program uses it: open
// "\\.\ScsiN:", send SCSI commands (IOCTL_SCSI_PASS_THROUGH_DIRECT) and read
// the adapter's inquiry data and capabilities.
//
// Deadlines. Every call has a deadline of its own, so a host never waits
// forever on a driver daemon that has stopped answering (stopped, hung):
// a pass-through waits its time-out (TimeOutValue, or the adapter's default
// of kDefaultTimeoutSeconds for 0, capped as the adapter caps it) plus
// HostDeadlineMargin(); an adapter query, which has no time-out field,
// waits kAdapterQueryTimeoutSeconds plus the margin. Both are scaled by
// TESSERA_TIME_SCALE, as the daemon's own time-outs are. After the deadline
// the call returns ERROR_SEM_TIMEOUT (121), the error the daemon gives for a
// request that timed out, and the connection is given up (a late answer
// would be read as the next one's): later calls fail with ERROR_BROKEN_PIPE
// until the adapter is opened again.
//
// Thread safety: one HostAdapter may be shared; its calls are serialised on
// its one connection. For requests side by side, open one per thread.
#pragma once

#include <chrono>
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

// How much longer than the request's time-out the host waits, so that the
// daemon's own time-out answers first whenever the daemon runs: 5 s scaled,
// at least 500 ms.
std::chrono::milliseconds HostDeadlineMargin();

// The whole wait of a pass-through with `timeout_seconds` (0: the default).
std::chrono::milliseconds PassThroughDeadline(std::uint32_t timeout_seconds);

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
  DWORD Call(DWORD code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
             DWORD* returned, std::chrono::milliseconds limit);

  platform::DeviceHandle handle_;
};

}  // namespace tessera::scsi_host
