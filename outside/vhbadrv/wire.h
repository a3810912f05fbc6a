// The device I/O control frames, server side (the format is described in
// platform/device_io.h): reading one request, writing one reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::vhbadrv {

struct RequestFrame {
  std::uint32_t code = 0;
  std::uint32_t out_capacity = 0;
  std::vector<std::uint8_t> input;
};

enum class ReadStatus {
  kOk,
  kClosed,     // end of stream before a frame began, or a socket error
  kOversized,  // input length or output capacity above the frame limit; input not read
  kTruncated,  // the frame stopped in the middle (end of stream or `rest_timeout`)
};

// Reads one request. Waiting for a frame to begin has no time limit; once it
// has begun, each further piece must come within `rest_timeout`.
ReadStatus ReadRequest(int fd, std::chrono::milliseconds rest_timeout, RequestFrame* frame);

// Writes one reply; false when the connection broke.
bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output);

}  // namespace tessera::vhbadrv
