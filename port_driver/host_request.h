// Turning a host's request on the virtual adapter into a DriverBuffer for a
// worker, and the worker's answer into the host's reply. Pure functions.
//
// Pass-through (IOCTL_SCSI_PASS_THROUGH_DIRECT). The host sends the 44-byte
// block (Length 44, CdbLength 1..16, DataIn 0/1/2, DataTransferLength up to
// kDriverDataCapacity and 0 for DataIn 2) followed, for data-out, by exactly
// DataTransferLength bytes; its output capacity must hold the block, the
// SenseInfoLength bytes of sense and, for data-in, DataTransferLength bytes.
// Anything else is malformed (ERROR_INVALID_PARAMETER).
//
// In the record: IoControlCode the host's code, InBufferLength the host's
// input length, AdapterUid the port's UID, the block at IoBuffer[0] with
// SenseInfoOffset = kDriverSenseOffset and DataBuffer = kDriverDataOffset,
// data-out bytes at kDriverDataOffset.
//
// From the answer: the offsets the worker left in the record are not
// trusted; sense and data are read at the daemon's own offsets.
//   - Status 0, or nonzero with a ScsiStatus: the request succeeds at the
//     I/O control level and the host reads the outcome from ScsiStatus (a
//     CHECK CONDITION must keep its sense).
//   - Status nonzero with ScsiStatus GOOD: the worker failed without a SCSI
//     status; the host gets ERROR_IO_DEVICE rather than a silent success.
//     Status ERROR_DEVICE_NOT_CONNECTED (1167) is the exception: no device
//     stands at the target, and the host gets 1167 itself, as an adapter
//     reports a selection time-out.
//   - DataTransferLength returned = the block's DataTransferLength as the
//     worker left it, bounded by the request's (the worker reports what was
//     transferred; if it leaves the field alone the whole length counts).
//   - Sense: SenseInfoLength bytes (as many as the worker wrote, at most the
//     host's area) when ScsiStatus is
//     CHECK CONDITION, otherwise none and SenseInfoLength 0.
//   - Reply: the block (SenseInfoOffset 44, DataBuffer 44 + sense length),
//     the sense bytes, then for data-in the transferred data bytes.
//
// Adapter queries (IOCTL_SCSI_GET_INQUIRY_DATA, IOCTL_SCSI_GET_CAPABILITIES)
// take no input. The answer is ReturnedLength bytes of IoBuffer; a nonzero
// Status is the host's error; an answer above the host's capacity gives
// ERROR_MORE_DATA with as much as fits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/driver_buffer.h"
#include "platform/win32_types.h"

namespace tessera::vhbadrv {

// Time allowed when the host gives none: the slowest library commands
// (initialising a large library, a cleaning load waiting for its cartridge)
// take many minutes.
inline constexpr std::uint32_t kDefaultTimeoutSeconds = 3600;
// The worker's Status for a target where no device stands; passed to the
// host unchanged.
inline constexpr DWORD kErrorDeviceNotConnected = 1167;
// Time allowed for an adapter query (inquiry data, capabilities), which
// carries no time-out of its own: the emulation answers it from memory.
inline constexpr std::uint32_t kAdapterQueryTimeoutSeconds = 60;
// The largest TimeOutValue honoured, as on Windows (30 hours).
inline constexpr std::uint32_t kMaxTimeoutSeconds = 108000;

struct BuiltRequest {
  std::unique_ptr<DriverBuffer> record;
  ScsiPassThroughDirect32 block{};  // the host's block (pass-through only)
  std::uint32_t timeout_seconds = kDefaultTimeoutSeconds;
  // The bytes of the record that carry the request: the header and, for a
  // pass-through, the block, the sense area and the data-out bytes. A worker
  // gets only these and takes the rest as zero; in `record` the rest is not
  // initialised (see AnswerExtent).
  std::uint32_t record_length = kDriverBufferHeaderSize;
};

// True when the host side of the adapter takes `code`.
bool IsHostCode(std::uint32_t code);

// Validates a host request and builds its record, in the one `built`
// already holds if any (its bytes past the request are then another
// request's: like a new record's, they are not the answer's until written).
// ERROR_INVALID_PARAMETER for a malformed request (*built then unspecified).
DWORD BuildHostRequest(std::uint32_t code, std::span<const std::uint8_t> input,
                       std::uint32_t out_capacity, std::string_view uid, BuiltRequest* built);

// How far into the answer record ShapeHostReply may read: for a
// pass-through up to the end of its data-in area, for a query all of it.
std::size_t AnswerExtent(const BuiltRequest& request);

// The host's reply to an answered request. *result receives the I/O control
// result; the returned bytes are the reply's output.
std::vector<std::uint8_t> ShapeHostReply(const BuiltRequest& request, const DriverBuffer& answer,
                                         std::uint32_t out_capacity, DWORD* result);

}  // namespace tessera::vhbadrv
