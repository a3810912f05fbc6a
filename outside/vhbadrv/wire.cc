#include "outside/vhbadrv/wire.h"

#include <sys/socket.h>

#include <cerrno>

#include "outside/vhbadrv/unix_socket.h"
#include "platform/device_io.h"

namespace tessera::vhbadrv {
namespace {

enum class Piece { kOk, kEnd, kTimeout };

// The rest of a frame that has begun. It is usually there already, so the
// read is tried first and the wait only when it would block.
Piece ReadPiece(int fd, std::uint8_t* buf, std::size_t len, std::chrono::milliseconds timeout) {
  while (len > 0) {
    ssize_t got = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReadable(fd, timeout)) return Piece::kTimeout;
      continue;
    }
    if (got <= 0) return Piece::kEnd;
    buf += got;
    len -= static_cast<std::size_t>(got);
  }
  return Piece::kOk;
}

}  // namespace

ReadStatus ReadRequest(int fd, std::chrono::milliseconds rest_timeout, RequestFrame* frame) {
  std::uint8_t header[platform::kFrameHeaderBytes];
  // The first byte may be long in coming (an idle handle); the rest may not.
  ssize_t got;
  do {
    got = ::recv(fd, header, sizeof(header), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return ReadStatus::kClosed;
  const auto head = static_cast<std::size_t>(got);
  if (head < sizeof(header) &&
      ReadPiece(fd, header + head, sizeof(header) - head, rest_timeout) != Piece::kOk) {
    return ReadStatus::kTruncated;
  }
  frame->code = platform::GetLe32(header);
  std::uint32_t in_len = platform::GetLe32(header + 4);
  frame->out_capacity = platform::GetLe32(header + 8);
  if (in_len > platform::kMaxFrameBytes || frame->out_capacity > platform::kMaxFrameBytes) {
    return ReadStatus::kOversized;
  }
  // The vector is the connection's, kept from frame to frame: no record-sized
  // allocation per request, and every byte is read over.
  frame->input.resize(in_len);
  if (in_len > 0 && ReadPiece(fd, frame->input.data(), in_len, rest_timeout) != Piece::kOk) {
    return ReadStatus::kTruncated;
  }
  return ReadStatus::kOk;
}

bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output) {
  std::uint8_t header[platform::kReplyHeaderBytes];
  platform::PutLe32(header, result);
  platform::PutLe32(header + 4, static_cast<std::uint32_t>(output.size()));
  return platform::SendAll(fd, header, output);
}

}  // namespace tessera::vhbadrv
