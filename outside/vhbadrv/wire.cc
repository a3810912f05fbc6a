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
  frame->code = GetU32(header);
  std::uint32_t in_len = GetU32(header + 4);
  frame->out_capacity = GetU32(header + 8);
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
