#include "outside/vhbadrv/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "outside/vhbadrv/unix_socket.h"
#include "platform/device_io.h"

namespace tessera::vhbadrv {
namespace {

// The first piece of memory for a frame's input, and so its growth step.
constexpr std::size_t kFirstInputBytes = 4096;

static_assert(platform::kFrameHeaderBytes == 12);

}  // namespace

// Leaves the spill alone, since it may already hold the start of the next frame.
void FrameReader::Reset() {
  header_have_ = 0;
  in_len_ = 0;
  input_have_ = 0;
}

long FrameReader::Take(int fd, std::uint8_t* to, std::size_t len, int flags) {
  if (spill_begin_ < spill_end_) {
    const std::size_t n = std::min(len, spill_end_ - spill_begin_);
    std::memcpy(to, spill_ + spill_begin_, n);
    spill_begin_ += n;
    return static_cast<long>(n);
  }
  // Reading ahead happens only here, with the spill empty, so no unread bytes are overwritten. A
  // header resumed midway takes the plain recv.
  if (to != header_ || len != sizeof(header_)) return ::recv(fd, to, len, flags);
  // A frame's first read: its header and, in the same call, what follows.
  iovec iov[2] = {{to, len}, {spill_, sizeof(spill_)}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t got = ::recvmsg(fd, &msg, flags);
  // With a 12-byte header and 40 bytes received, 28 stay in the spill and the caller is told 12.
  if (got > static_cast<ssize_t>(len)) {
    spill_begin_ = 0;
    spill_end_ = static_cast<std::size_t>(got) - len;
    return static_cast<long>(len);
  }
  return got;
}

ReadStatus FrameReader::ReadAvailable(int fd, RequestFrame* frame, bool block_first) {
  while (header_have_ < sizeof(header_)) {
    // Blocking is allowed only before the first header byte; after that an empty socket yields
    // kPartial.
    const int flags = block_first && header_have_ == 0 ? 0 : MSG_DONTWAIT;
    ssize_t got = Take(fd, header_ + header_have_, sizeof(header_) - header_have_, flags);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStatus::kPartial;
    if (got <= 0) {
      const bool begun = header_have_ > 0;
      Reset();
      return begun ? ReadStatus::kTruncated : ReadStatus::kClosed;
    }
    header_have_ += static_cast<std::size_t>(got);
    if (header_have_ < sizeof(header_)) continue;
    frame->code = platform::GetLe32(header_);
    in_len_ = platform::GetLe32(header_ + 4);
    frame->out_capacity = platform::GetLe32(header_ + 8);
    // Checked before the resize, so an announced length over the limit never sizes the buffer.
    if (in_len_ > platform::kMaxFrameBytes || frame->out_capacity > platform::kMaxFrameBytes) {
      Reset();
      return ReadStatus::kOversized;
    }
    // Memory the buffer holds already is used at once; more comes as the
    // bytes do.
    frame->input.resize(std::min<std::size_t>(
        in_len_,
        std::max(frame->input.capacity(), std::min<std::size_t>(in_len_, kFirstInputBytes))));
    input_have_ = 0;
  }
  while (input_have_ < in_len_) {
    if (input_have_ == frame->input.size()) {
      // The size is never zero here, so doubling always makes room. A 10000-byte input in a fresh
      // buffer grows 4096, 8192, 10000.
      frame->input.resize(std::min<std::size_t>(in_len_, input_have_ * 2));
    }
    ssize_t got = Take(fd, frame->input.data() + input_have_, frame->input.size() - input_have_,
                       MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStatus::kPartial;
    if (got <= 0) {
      Reset();
      return ReadStatus::kTruncated;
    }
    input_have_ += static_cast<std::size_t>(got);
  }
  frame->input.resize(in_len_);
  Reset();
  return ReadStatus::kOk;
}

ReadStatus ReadRequest(int fd, std::chrono::milliseconds rest_timeout, FrameReader* reader,
                       RequestFrame* frame) {
  // The first byte may be long in coming (an idle handle); the rest may not.
  ReadStatus status = reader->ReadAvailable(fd, frame, /*block_first=*/true);
  while (status == ReadStatus::kPartial) {
    // kPartial means recv found nothing, so the spill is empty and waiting on the socket overlooks
    // no buffered bytes.
    if (!WaitReadable(fd, rest_timeout)) return ReadStatus::kTruncated;
    status = reader->ReadAvailable(fd, frame);
  }
  return status;
}

ConnectionWait WaitOnConnection(ConnectionBell* bell, int fd, int wake_fd, int timeout_ms) {
  ConnectionWait wait;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const platform::DoorbellCounts* counts = bell != nullptr ? bell->page.counts() : nullptr;
  // The peer counts only once it has the page.
  if (counts == nullptr || !bell->page_sent.load(std::memory_order_acquire)) {
    wait.ready = ::poll(fds, 2, timeout_ms);
  } else {
    const std::uint32_t seen = bell->frames_read;
    wait.ready = bell->watch.Poll(
        fds, 2, timeout_ms,
        [&] {
          return bell->kicked.load(std::memory_order_acquire) ||
                 platform::SentBeyond(counts->client_sent, seen);
        },
        &wait.caught);
  }
  if (wait.ready > 0 && fds[1].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof(count));
  }
  wait.readable = wait.caught ? !bell->kicked.load() : wait.ready > 0 && fds[0].revents != 0;
  return wait;
}

namespace {

void PutReplyHeader(std::uint8_t (&header)[platform::kReplyHeaderBytes], DWORD result,
                    std::size_t output_length) {
  platform::PutLe32(header, result);
  platform::PutLe32(header + 4, static_cast<std::uint32_t>(output_length));
}

}  // namespace

bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output, ConnectionBell* bell) {
  if (bell == nullptr || !bell->page.mapped()) return WriteReply(fd, result, output);
  bool ok;
  if (!bell->page_sent.load(std::memory_order_acquire)) {
    std::uint8_t header[platform::kReplyHeaderBytes];
    PutReplyHeader(header, result, output.size());
    // The page rides on the reply's first bytes; what the socket did not
    // take at once follows as usual.
    const long sent = platform::SendWithDescriptor(fd, header, output, bell->page.fd());
    ok = sent > 0;
    if (ok) {
      const auto s = static_cast<std::size_t>(sent);
      const std::size_t from_header = std::min(s, sizeof(header));
      ok = platform::SendAll(fd, std::span<const std::uint8_t>(header).subspan(from_header),
                             output.subspan(s - from_header));
    }
    if (ok) {
      bell->page.CloseDescriptor();
      bell->page_sent.store(true, std::memory_order_release);
    }
  } else {
    ok = WriteReply(fd, result, output);
  }
  if (ok) bell->page.counts()->server_sent.fetch_add(1, std::memory_order_release);
  return ok;
}

bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output) {
  std::uint8_t header[platform::kReplyHeaderBytes];
  PutReplyHeader(header, result, output.size());
  return platform::SendAll(fd, header, output);
}

}  // namespace tessera::vhbadrv
