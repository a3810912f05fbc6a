#include "port_driver/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/device_io.h"
#include "port_driver/unix_socket.h"

namespace tessera::vhbadrv {
namespace {

// The first piece of memory for a frame's input, and so its growth step.
constexpr std::size_t kFirstInputBytes = 4096;

static_assert(platform::kFrameHeaderBytes == 12);

}  // namespace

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
  if (to != header_ || len != sizeof(header_)) return ::recv(fd, to, len, flags);
  // A frame's first read: its header and, in the same call, what follows.
  iovec iov[2] = {{to, len}, {spill_, sizeof(spill_)}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t got = ::recvmsg(fd, &msg, flags);
  if (got > static_cast<ssize_t>(len)) {
    spill_begin_ = 0;
    spill_end_ = static_cast<std::size_t>(got) - len;
    return static_cast<long>(len);
  }
  return got;
}

ReadStatus FrameReader::ReadAvailable(int fd, RequestFrame* frame, bool block_first) {
  while (header_have_ < sizeof(header_)) {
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
    if (!WaitReadable(fd, rest_timeout)) return ReadStatus::kTruncated;
    status = reader->ReadAvailable(fd, frame);
  }
  return status;
}

namespace {

bool IsWakeFrame(const RequestFrame& frame) {
  return frame.code == platform::kMailWake && frame.input.empty() && frame.out_capacity == 0;
}

// A request from the mail slot: the frame's header, then its input.
ReadStatus RequestFromMail(RequestFrame* frame) {
  std::vector<std::uint8_t>& bytes = frame->input;
  if (bytes.size() < platform::kFrameHeaderBytes) return ReadStatus::kTruncated;
  frame->code = platform::GetLe32(bytes.data());
  const std::uint32_t in_len = platform::GetLe32(bytes.data() + 4);
  frame->out_capacity = platform::GetLe32(bytes.data() + 8);
  if (in_len > platform::kMaxFrameBytes || frame->out_capacity > platform::kMaxFrameBytes) {
    return ReadStatus::kOversized;
  }
  if (in_len != bytes.size() - platform::kFrameHeaderBytes) return ReadStatus::kTruncated;
  bytes.erase(bytes.begin(), bytes.begin() + platform::kFrameHeaderBytes);
  return ReadStatus::kOk;
}

}  // namespace

ReadStatus ReadRequest(int fd, std::chrono::milliseconds rest_timeout, FrameReader* reader,
                       RequestFrame* frame, ConnectionBell* bell) {
  if (bell == nullptr || !bell->page.mapped()) return ReadRequest(fd, rest_timeout, reader, frame);
  platform::DoorbellCounts* counts = bell->page.counts();
  platform::MailSlot* slot = bell->page.client_mail();
  platform::SpinWatch plain(std::chrono::microseconds(0));
  // Only the first wait watches, and only once the client counts (it has
  // the page): a catch whose read finds nothing must not be caught again at
  // once. Every sleep raises the flag, even before the page has gone out,
  // so that the client's first mail finds it up.
  for (bool first = true;; first = false) {
    const std::uint32_t next = bell->frames_read + 1;
    if (!reader->started() && platform::TakeMail(slot, next, &frame->input)) {
      bell->frames_read = next;
      bell->gap.Read();
      return RequestFromMail(frame);
    }
    if (!reader->started() && !reader->buffered()) {
      pollfd p{fd, POLLIN, 0};
      bool caught = false;
      const bool counting = bell->page_sent.load(std::memory_order_acquire);
      platform::SpinWatch& watch = first && counting ? bell->next_watch : plain;
      const int rc = watch.Poll(
          &p, 1, -1, [&] { return platform::SentBeyond(counts->client_sent, bell->frames_read); },
          &caught, &counts->server_asleep, [&] { return platform::MailHolds(slot, next); });
      if (rc < 0 && errno != EINTR) return ReadStatus::kClosed;
      if (rc < 0) continue;
      if (platform::MailHolds(slot, next)) {
        // What woke the sleep is then the request's wake-up frame: taken
        // now, it cannot end the next wait at once and leave it to sleep.
        if (rc > 0) platform::TakeWakeFrames(fd, platform::kFrameHeaderBytes);
        continue;
      }
      // Caught by the count, or readable: the socket, which may have nothing
      // (a count that lies); the next wait then sleeps.
    }
    ReadStatus status = reader->ReadAvailable(fd, frame);
    if (status == ReadStatus::kPartial && !reader->started()) continue;
    while (status == ReadStatus::kPartial) {
      if (!WaitReadable(fd, rest_timeout)) return ReadStatus::kTruncated;
      status = reader->ReadAvailable(fd, frame);
    }
    if (status == ReadStatus::kOk && IsWakeFrame(*frame)) continue;
    if (status == ReadStatus::kOk) {
      bell->frames_read = next;
      bell->gap.Read();
    }
    return status;
  }
}

ConnectionWait WaitOnConnection(ConnectionBell* bell, int fd, int wake_fd, int timeout_ms) {
  ConnectionWait wait;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  platform::DoorbellCounts* counts = bell != nullptr ? bell->page.counts() : nullptr;
  if (counts == nullptr) {
    wait.ready = ::poll(fds, 2, timeout_ms);
  } else {
    const std::uint32_t seen = bell->frames_read;
    platform::MailSlot* slot = bell->page.client_mail();
    // The peer counts only once it has the page: watch from then on. The
    // flag goes up for every sleep, before that too: the peer's next frame
    // may come as mail while this thread waits (a worker's answer before
    // its thread saw the hand-over, a host's next request before its
    // thread saw the reply written), and it must wake the wait as a frame
    // on the socket does.
    platform::SpinWatch plain(std::chrono::microseconds(0));
    platform::SpinWatch& watch =
        bell->page_sent.load(std::memory_order_acquire) ? bell->watch : plain;
    wait.ready = watch.Poll(
        fds, 2, timeout_ms,
        [&] {
          return bell->kicked.load(std::memory_order_acquire) ||
                 platform::SentBeyond(counts->client_sent, seen);
        },
        &wait.caught, &counts->server_asleep,
        [&] {
          // A kick's flag too, as KickConnection looks at the sleeper's.
          return bell->kicked.load(std::memory_order_seq_cst) ||
                 platform::MailHolds(slot, seen + 1);
        });
  }
  if (wait.ready > 0 && fds[1].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof(count));
  }
  wait.readable = wait.caught ? !bell->kicked.load() : wait.ready > 0 && fds[0].revents != 0;
  // A wake-up for mail that was read without it is no frame out of turn.
  if (wait.readable && !wait.caught && counts != nullptr && (fds[0].revents & POLLIN) != 0 &&
      (fds[0].revents & (POLLHUP | POLLERR)) == 0 &&
      platform::TakeWakeFrames(fd, platform::kFrameHeaderBytes)) {
    wait.readable = false;
  }
  return wait;
}

namespace {

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void PeerGap::Wrote() { wrote_ns_.store(SteadyNs(), std::memory_order_relaxed); }

void PeerGap::Read() {
  const std::int64_t since = wrote_ns_.exchange(0, std::memory_order_relaxed);
  if (since == 0) return;
  const std::int64_t took = std::max<std::int64_t>(0, (SteadyNs() - since) / 1000);
  const std::int64_t was = typical_us_.load(std::memory_order_relaxed);
  typical_us_.store(took <= was ? took : was + (took - was) / 4, std::memory_order_relaxed);
}

void KickConnection(ConnectionBell* bell, int wake_fd) {
  if (bell != nullptr) {
    // Sequentially consistent, as the flag a sleeping wait raises and its
    // look at this one: of the two, at least one sees the other.
    bell->kicked.store(true, std::memory_order_seq_cst);
    const platform::DoorbellCounts* counts = bell->page.counts();
    if (counts != nullptr && counts->server_asleep.load(std::memory_order_seq_cst) == 0) return;
  }
  if (wake_fd < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
}

namespace {

void PutReplyHeader(std::uint8_t (&header)[platform::kReplyHeaderBytes], DWORD result,
                    std::size_t output_length) {
  platform::PutLe32(header, result);
  platform::PutLe32(header + 4, static_cast<std::uint32_t>(output_length));
}

}  // namespace

bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output, ConnectionBell* bell) {
  if (bell == nullptr) return WriteReply(fd, result, output);
  // Before the bytes go: the peer's answer cannot come first.
  bell->gap.Wrote();
  if (!bell->page.mapped()) return WriteReply(fd, result, output);
  platform::DoorbellCounts* counts = bell->page.counts();
  std::uint8_t header[platform::kReplyHeaderBytes];
  PutReplyHeader(header, result, output.size());
  bool ok;
  if (!bell->page_sent.load(std::memory_order_acquire)) {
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
    // One writer at a time: the count is this side's own.
    const std::uint32_t number = counts->server_sent.load(std::memory_order_relaxed) + 1;
    if (counts->client_reads_mail.load(std::memory_order_acquire) != 0 &&
        platform::PostMail(bell->page.server_mail(), number, header, output)) {
      // Delivered as far as this side can tell, as a write the socket took:
      // a client that is gone is seen by the waits.
      if (platform::SignalAfterMail(counts->server_sent, number, counts->client_asleep)) {
        WriteReply(fd, platform::kMailWake, {});
      }
      return true;
    }
    ok = platform::SendAll(fd, header, output);
  }
  if (ok) counts->server_sent.fetch_add(1, std::memory_order_release);
  return ok;
}

bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output) {
  std::uint8_t header[platform::kReplyHeaderBytes];
  PutReplyHeader(header, result, output.size());
  return platform::SendAll(fd, header, output);
}

}  // namespace tessera::vhbadrv
