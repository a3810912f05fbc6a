// One SG_IO request (the Linux SCSI generic v3 header) as a pass-through
// request on the virtual adapter's host side, and the host's reply back into
// the header's status fields and the caller's buffers, as the kernel's sg
// driver fills them. Pure functions over caller memory; no state.
//
// The header's pointers (cmdp, dxferp and its iovec array, sbp) are the
// caller's: they are read and written as given, as the kernel does after its
// own checks. A NULL pointer where bytes are needed is refused (EFAULT).
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <span>
#include <vector>

namespace tessera::sg_bridge {

// Values of the kernel's sg interface that the C library's older header
// lacks.
inline constexpr unsigned kSgFlagMmapIo = 4;
inline constexpr int kSgDxferUnknown = -5;

// Host status values of a completed SG_IO, as the SCSI mid-layer reports them.
inline constexpr std::uint16_t kDidOk = 0x00;
inline constexpr std::uint16_t kDidNoConnect = 0x01;
inline constexpr std::uint16_t kDidTimeOut = 0x03;
inline constexpr std::uint16_t kDidError = 0x07;
// driver_status when sense data was written, and when the command's time-out
// expired before an answer came.
inline constexpr std::uint16_t kDriverSense = 0x08;
inline constexpr std::uint16_t kDriverTimeout = 0x06;
// The sense bytes a SCSI host keeps per command.
inline constexpr std::uint8_t kMaxSenseBytes = 96;
// A command without a time-out gets the block layer's default.
inline constexpr std::uint32_t kDefaultTimeoutMs = 30000;

struct Address {
  std::uint8_t bus = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
};

// A planned pass-through: the request's input bytes (the 44-byte block, then
// the data-out bytes) and what the reply may carry.
struct PassThroughPlan {
  std::vector<std::uint8_t> input;
  std::uint32_t output_capacity = 0;
  std::uint32_t data_in_length = 0;  // 0 unless the command reads data
  std::uint32_t timeout_ms = 0;      // the caller's, or kDefaultTimeoutMs
};

// Checks the header as SG_IO does and plans the request; gathers the
// data-out bytes from dxferp (or its iovec array). 0, or the errno SG_IO
// fails with: ENOSYS (interface_id not 'S'), EMSGSIZE (cmd_len outside
// 6..16 or no cmdp), EINVAL (unknown direction, memory-mapped I/O, data
// out above max_transfer, too many iovecs), EFAULT (no buffer). Data in
// above max_transfer asks for max_transfer bytes (resid tells the caller).
int PlanPassThrough(const sg_io_hdr_t& header, Address address, std::uint32_t max_transfer,
                    PassThroughPlan* plan);

// Fills the header from the host's reply output (the host answered 0):
// status, masked_status, sense into sbp with sb_len_wr, driver_status,
// resid and info; data-in bytes go to dxferp (or its iovecs). A reply that
// does not fit the plan is a host failure (kDidError). duration is left to
// the caller.
void CompleteFromReply(const PassThroughPlan& plan, std::span<const std::uint8_t> reply,
                       sg_io_hdr_t* header);

// Fills the header for a command the host did not complete: host_status
// (and info) say why, a time-out in driver_status too; no data moved (resid
// is the whole length), and the SCSI status is none.
void CompleteWithHostStatus(std::uint16_t host_status, sg_io_hdr_t* header);

// The host status for a Win32 result of the host side or of the connection
// to it: a target or adapter that is gone gives kDidNoConnect, an expired
// time-out kDidTimeOut, anything else kDidError.
std::uint16_t HostStatusForResult(std::uint32_t result);

}  // namespace tessera::sg_bridge
