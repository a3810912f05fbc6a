// SCSI pass-through over a Unix stream socket: the frame format of device
// I/O control on sockets, and the IOCTL_SCSI_PASS_THROUGH_DIRECT request and
// reply carried in it. The simulated library serves this format on its
// socket and the raw library speaks it; it is the same format the host side
// of a virtual adapter accepts, so one client reaches both.
//
//   request frame: u32 control code, u32 input length, u32 output capacity,
//                  input bytes                              (little-endian)
//   reply frame:   u32 result (0 or a Win32 error), u32 output length
//                  (<= capacity), output bytes
//
//   pass-through input:  the 44-byte ScsiPassThroughDirect32 block, then
//                        DataTransferLength bytes for a data-out command
//   pass-through output: the block with ScsiStatus, SenseInfoLength and
//                        DataTransferLength (bytes moved) set and
//                        SenseInfoOffset/DataBuffer holding offsets from the
//                        block's start, then the sense bytes, then the
//                        data-in bytes
//
// Functions here keep no state; each call works on the descriptor it is
// given, and the caller keeps one request at a time per descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessera::scsi_wire {

inline constexpr std::uint32_t kMaxFrameBytes = 1u << 20;
inline constexpr std::uint32_t kPassThroughCode = 0x4D014;  // IOCTL_SCSI_PASS_THROUGH_DIRECT
inline constexpr std::uint32_t kBlockBytes = 44;
// Data of one command: the frame must also hold the block and its sense.
inline constexpr std::uint32_t kMaxTransferBytes = kMaxFrameBytes - kBlockBytes - 255;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class ReadStatus {
  kOk,
  kClosed,     // the peer closed before the first byte of a frame
  kTruncated,  // the peer closed inside a frame
  kTooLarge,   // a length above kMaxFrameBytes (or above the capacity asked)
  kTimeout,
  kError,
};

struct RequestFrame {
  std::uint32_t code = 0;
  std::uint32_t output_capacity = 0;
  std::vector<std::uint8_t> input;
};

struct ReplyFrame {
  std::uint32_t result = 0;
  std::vector<std::uint8_t> output;
};

// Reads one request frame. A frame announcing more than kMaxFrameBytes of
// input or output is kTooLarge; its input is not read.
ReadStatus ReadRequestFrame(int fd, RequestFrame* frame, Deadline deadline = {});
// Reads one reply frame whose output may not exceed `capacity`.
ReadStatus ReadReplyFrame(int fd, std::uint32_t capacity, ReplyFrame* frame,
                          Deadline deadline = {});
// False when the bytes could not all be written (the peer is gone). Never
// raises SIGPIPE.
bool WriteRequestFrame(int fd, std::uint32_t code, std::span<const std::uint8_t> input,
                       std::uint32_t output_capacity);
bool WriteReplyFrame(int fd, std::uint32_t result, std::span<const std::uint8_t> output);

enum class Direction : std::uint8_t { kOut = 0, kIn = 1, kNone = 2 };

struct PassThroughRequest {
  std::uint8_t path_id = 0;
  std::uint8_t target_id = 0;
  std::uint8_t lun = 0;
  std::vector<std::uint8_t> cdb;  // 1 to 16 bytes
  Direction direction = Direction::kNone;
  std::uint32_t transfer_length = 0;  // data-in capacity or data-out length
  std::uint32_t timeout_seconds = 0;
  std::uint8_t sense_capacity = 0;
  std::vector<std::uint8_t> data_out;  // transfer_length bytes for kOut
};

struct PassThroughReply {
  std::uint8_t status = 0;
  std::vector<std::uint8_t> sense;    // at most the request's sense capacity
  std::vector<std::uint8_t> data_in;  // at most the request's transfer length
};

// The output capacity a request needs for its reply.
std::uint32_t ReplyCapacity(const PassThroughRequest& request);

std::vector<std::uint8_t> EncodeRequest(const PassThroughRequest& request);
// False, with the reason in *why, when the input is not a well-formed block
// (wrong Length, CDB length 0 or above 16, unknown direction, a transfer
// above kMaxTransferBytes, data-out bytes missing or extra).
bool DecodeRequest(std::span<const std::uint8_t> input, PassThroughRequest* request,
                   std::string* why);

// Sense and data are cut to what the request allows.
std::vector<std::uint8_t> EncodeReply(const PassThroughRequest& request,
                                      const PassThroughReply& reply);
// False, with the reason in *why, when the output does not fit the request
// (lengths beyond what was asked, offsets that do not match).
bool DecodeReply(std::span<const std::uint8_t> output, const PassThroughRequest& request,
                 PassThroughReply* reply, std::string* why);

}  // namespace tessera::scsi_wire
