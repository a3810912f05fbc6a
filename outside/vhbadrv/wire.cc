#include "outside/vhbadrv/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "outside/vhbadrv/unix_socket.h"
#include "platform/device_io.h"

namespace tessera::vhbadrv {
namespace {

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

enum class Piece { kOk, kEnd, kTimeout };

Piece ReadPiece(int fd, std::uint8_t* buf, std::size_t len, bool first,
                std::chrono::milliseconds timeout) {
  while (len > 0) {
    if (!first && !WaitReadable(fd, timeout)) return Piece::kTimeout;
    ssize_t got = ::recv(fd, buf, len, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Piece::kEnd;
    first = false;
    buf += got;
    len -= static_cast<std::size_t>(got);
  }
  return Piece::kOk;
}

}  // namespace

ReadStatus ReadRequest(int fd, std::chrono::milliseconds rest_timeout, RequestFrame* frame) {
  std::uint8_t header[platform::kFrameHeaderBytes];
  // The first byte may be long in coming (an idle handle); the rest may not.
  Piece p = ReadPiece(fd, header, 1, true, rest_timeout);
  if (p != Piece::kOk) return ReadStatus::kClosed;
  p = ReadPiece(fd, header + 1, sizeof(header) - 1, false, rest_timeout);
  if (p != Piece::kOk) return ReadStatus::kTruncated;
  frame->code = GetU32(header);
  std::uint32_t in_len = GetU32(header + 4);
  frame->out_capacity = GetU32(header + 8);
  if (in_len > platform::kMaxFrameBytes || frame->out_capacity > platform::kMaxFrameBytes) {
    return ReadStatus::kOversized;
  }
  frame->input.assign(in_len, 0);
  if (in_len > 0 && ReadPiece(fd, frame->input.data(), in_len, false, rest_timeout) != Piece::kOk) {
    return ReadStatus::kTruncated;
  }
  return ReadStatus::kOk;
}

bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output) {
  std::uint8_t header[platform::kReplyHeaderBytes];
  PutU32(header, result);
  PutU32(header + 4, static_cast<std::uint32_t>(output.size()));
  const std::uint8_t* parts[2] = {header, output.data()};
  std::size_t lens[2] = {sizeof(header), output.size()};
  int index = 0;
  while (index < 2) {
    if (lens[index] == 0) {
      ++index;
      continue;
    }
    iovec iov[2];
    int n = 0;
    for (int i = index; i < 2; ++i) {
      if (lens[i] > 0) iov[n++] = {const_cast<std::uint8_t*>(parts[i]), lens[i]};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto s = static_cast<std::size_t>(sent);
    while (s > 0 && index < 2) {
      std::size_t take = s < lens[index] ? s : lens[index];
      parts[index] += take;
      lens[index] -= take;
      s -= take;
      if (lens[index] == 0) ++index;
    }
  }
  return true;
}

}  // namespace tessera::vhbadrv
