// A stand-in for a request worker, for tests: the wait/answer loop on a port
// device and a fixed set of answers that show what went through.
//
// Canned pass-through answers by operation code (Cdb[0]):
//   0xFE  Status 1 with ScsiStatus GOOD (a worker failing without a status)
//   0xFD  Status 1167, no SCSI status (no device at the target)
//   0xFF  CHECK CONDITION, fixed sense (ILLEGAL REQUEST, ASC 0x24)
//   0xEE  data-out: CHECK CONDITION with the data's first bytes as sense
//   other GOOD; data-in fills the data with DataPattern(i, TargetId) and
//         reports Cdb[2] bytes fewer than asked as transferred
// Inquiry data: kInquiryAnswerSize pattern bytes; capabilities: Length 24,
// MaximumTransferLength 0x10000.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/driver_buffer.h"
#include "platform/win32_types.h"

namespace tessera::vhbadrv::testing {

inline constexpr std::uint32_t kInquiryAnswerSize = 1024;
inline constexpr std::uint8_t kFixedSense[18] = {0x70, 0, 0x05, 0,    0, 0, 0, 10, 0,
                                                 0,    0, 0,    0x24, 0, 0, 0, 0,  0};

inline std::uint8_t DataPattern(std::size_t i, std::uint8_t target) {
  return static_cast<std::uint8_t>(i * 7 + target);
}

void CannedAnswer(DriverBuffer* record);

// Opens the port device and serves requests with `answer` until the driver
// fails a call (returns its error) or `max_requests` (when >= 0) are done.
DWORD RunWorker(std::string_view port_device_path, const std::function<void(DriverBuffer*)>& answer,
                int max_requests = -1);

}  // namespace tessera::vhbadrv::testing
