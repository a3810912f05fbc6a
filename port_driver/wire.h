// The device I/O control frames, server side (the format is described in
// platform/device_io.h): reading one request, writing one reply.
//
// Memory for a frame's input is taken as its bytes arrive (at most twice
// what has arrived, or what the buffer already holds from earlier frames),
// so a header that announces a large frame and then stops costs nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/doorbell.h"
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
  kPartial,    // FrameReader only: the frame is not complete yet
};

// Frames read piece by piece, for a caller that must not block (a poll
// loop) or one that waits between the pieces itself. One reader per
// connection, kept from frame to frame: the first read of a frame takes up
// to kSpillBytes more than its header in the same call (most requests are
// that small), and what it takes beyond the frame (a client that sends its
// next request early) is kept for the next. Not thread-safe.
class FrameReader {
 public:
  // Takes what `fd` has now into *frame. With `block_first`, waits for the
  // first byte of a frame that has not begun. kPartial: more is to come.
  ReadStatus ReadAvailable(int fd, RequestFrame* frame, bool block_first = false);
  // Whether a frame has begun (and not ended yet).
  bool started() const { return header_have_ > 0; }
  // Whether bytes read ahead wait here, so that no wait is needed.
  bool buffered() const { return spill_begin_ < spill_end_; }

  static constexpr std::size_t kSpillBytes = 4096;

 private:
  void Reset();
  // Up to `len` bytes, from what was read ahead first; recv's result.
  long Take(int fd, std::uint8_t* to, std::size_t len, int flags);

  std::uint8_t header_[12] = {};
  std::size_t header_have_ = 0;
  std::uint32_t in_len_ = 0;
  std::size_t input_have_ = 0;
  std::uint8_t spill_[kSpillBytes] = {};
  std::size_t spill_begin_ = 0;
  std::size_t spill_end_ = 0;
};

// Reads one request with the connection's reader. Waiting for a frame to
// begin has no time limit; once it has begun, each further piece must come
// within `rest_timeout`.
ReadStatus ReadRequest(int fd, std::chrono::milliseconds rest_timeout, FrameReader* reader,
                       RequestFrame* frame);

// Writes one reply; false when the connection broke.
bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output);

// The server's end of one connection's doorbell (platform/doorbell.h).
// Writers: the page goes out with the first reply and every reply is
// counted; one thread writes on a connection at a time, as for the socket.
// The connection's own thread: what it has read, and its watch for the
// peer's next frame; `kicked` is set wherever its thread's eventfd is
// written, so that a watch ends for that too.
// `next_watch` is the watch for the peer's next request, apart from
// `watch` (for the peer's frames while the thread waits on the driver) so
// that each learns the wait of its own.
// How long the peer of a connection has lately taken from a frame this
// side wrote (a command handed to a worker, a reply to a host) to its next
// frame (the worker's answer, the host's next request): Wrote() by the
// thread that writes, Read() by the connection's thread once it has read
// the next frame; a longer time is learnt a quarter at a time, a shorter
// at once. A hand-over wakes a worker connection's thread to wait for the
// answer (and nap before it) when answers are slow; a reply wakes a host
// connection's thread to watch for the next request when the host has
// lately sent it soon after its reply.
class PeerGap {
 public:
  void Wrote();
  void Read();
  std::chrono::microseconds typical() const {
    return std::chrono::microseconds(typical_us_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<std::int64_t> wrote_ns_{0};  // steady clock; 0: nothing awaited
  std::atomic<std::int64_t> typical_us_{0};
};

struct ConnectionBell {
  platform::Doorbell page;
  std::atomic<bool> page_sent{false};
  std::uint32_t frames_read = 0;
  platform::SpinWatch watch;
  platform::SpinWatch next_watch;
  std::atomic<bool> kicked{false};
  PeerGap gap;
};

// ReadRequest on a connection with a doorbell (null: none): the next
// request comes from the client's mail slot or the socket, whichever has
// it, after a watch of the client's count; wake-up frames are skipped.
// Counts the request in bell->frames_read, and tells the bell's gap
// (PeerGap::Read).
ReadStatus ReadRequest(int fd, std::chrono::milliseconds rest_timeout, FrameReader* reader,
                       RequestFrame* frame, ConnectionBell* bell);

// What one wait of a connection's thread saw.
struct ConnectionWait {
  int ready = 0;          // poll's result; 0 also after a catch
  bool caught = false;    // the watch saw a frame of the peer, or a kick
  bool readable = false;  // the socket has something: a frame the watch saw, or input
};

// One wait of a connection's thread in poll on its socket `fd` and its
// eventfd `wake_fd`, for at most `timeout_ms`, with the watch of `bell`
// (null: none) for a frame of the peer beyond those read, or a kick, first
// (platform::SpinWatch::Poll). A readable eventfd is drained; after a catch
// nothing is polled, and a kick's eventfd is drained by the next wait.
// Wake-up frames the client sent for mail already read are taken off the
// socket: they do not make it readable.
ConnectionWait WaitOnConnection(ConnectionBell* bell, int fd, int wake_fd, int timeout_ms);

// Ends the WaitOnConnection of the connection's thread: sets `kicked`, and
// writes the eventfd `wake_fd` only when that thread sleeps in poll (or has
// no page to watch). A thread that is watching sees the flag, so a kick
// costs it no wake-up and the kicker no system call.
void KickConnection(ConnectionBell* bell, int wake_fd);

// WriteReply on a connection with a doorbell (null: none); the bell's gap
// learns from it (PeerGap::Wrote).
bool WriteReply(int fd, DWORD result, std::span<const std::uint8_t> output, ConnectionBell* bell);

}  // namespace tessera::vhbadrv
