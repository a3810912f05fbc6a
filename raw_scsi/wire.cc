/*
 * Carries SCSI pass-through commands over a stream socket. The frame functions move a fixed header
 * with lengths, then the payload it announces; the encode and decode functions build and check
 * that payload, a 44-byte block followed by sense or data. A client encodes a request, writes it
 * and reads a reply of at most ReplyCapacity bytes, which it decodes against the same request.
 * After a failed read the stream may stand in the middle of a frame, so the connection cannot be
 * used for another one.
 */
#include "raw_scsi/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/ntddscsi.h"

namespace tessera::scsi_wire {
namespace {

static_assert(std::endian::native == std::endian::little,
              "frames and pass-through blocks are copied as little-endian memory");
// Blocks are copied whole with memcpy, so padding or a wider field would shift everything that
// follows on the wire.
static_assert(sizeof(ScsiPassThroughDirect32) == kBlockBytes);

// memcpy works at any alignment, which a cast of a byte pointer would not.
std::uint32_t Le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void AppendLe32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out->insert(out->end(), b, b + 4);
}

// Waits until `fd` is readable; false on timeout or error. Without a
// deadline, `idle` (nothing of the frame read yet) still waits in poll: a
// reader asleep in recv is also woken each time its peer takes in what this
// side sent (the socket's write space), a context switch for nothing, and
// for a library's server one each command. Within a frame the rest follows
// at once, and recv waits.
ReadStatus WaitReadable(int fd, const Deadline& deadline, bool idle = false) {
  if (!deadline) {
    if (!idle) return ReadStatus::kOk;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, -1);
      if (r > 0) return ReadStatus::kOk;
      if (r < 0 && errno != EINTR) return ReadStatus::kError;
    }
  }
  // The time left is worked out anew on each round from the fixed deadline, so signals do not
  // lengthen the wait.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Tested before polling: a deadline already past, or less than a whole millisecond away, gives
    // kTimeout even when bytes are waiting.
    if (left.count() <= 0) return ReadStatus::kTimeout;
    pollfd p{fd, POLLIN, 0};
    // The cast above rounds down, so with 5.7 ms left this polls for 6 rather than waking early at
    // 5. The cap keeps the value within an int, and a longer wait simply goes round again.
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    // A hangup or socket error also makes poll return a positive count; the receive that follows
    // then reports it.
    if (r > 0) return ReadStatus::kOk;
    if (r < 0 && errno != EINTR) return ReadStatus::kError;
  }
}

// Reads exactly n bytes. `started` says whether bytes of this frame were read
// before, which makes an early close a truncation.
ReadStatus ReadFull(int fd, std::uint8_t* buf, std::size_t n, bool started,
                    const Deadline& deadline) {
  std::size_t done = 0;
  // With n of 0 the socket is not touched and the result is kOk, which is what a frame without
  // payload needs.
  while (done < n) {
    ReadStatus w = WaitReadable(fd, deadline, !started && done == 0);
    if (w != ReadStatus::kOk) return w;
    ssize_t r = recv(fd, buf + done, n - done, 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    // The peer closed its end. Between frames that is an ordinary end, kClosed; after 5 bytes of a
    // 12-byte header it is kTruncated.
    if (r == 0) return (started || done > 0) ? ReadStatus::kTruncated : ReadStatus::kClosed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET)
      return (started || done > 0) ? ReadStatus::kTruncated : ReadStatus::kClosed;
    return ReadStatus::kError;
  }
  return ReadStatus::kOk;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
    // default would end the process. send may take only part of the bytes, so the loop goes on
    // from done.
    ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

ReadStatus ReadRequestFrame(int fd, RequestFrame* frame, Deadline deadline) {
  std::uint8_t header[12];
  ReadStatus s = ReadFull(fd, header, sizeof header, false, deadline);
  if (s != ReadStatus::kOk) return s;
  frame->code = Le32(header);
  std::uint32_t input_length = Le32(header + 4);
  frame->output_capacity = Le32(header + 8);
  // Checked before the resize, so a header cannot demand a larger buffer than kMaxFrameBytes. The
  // input is left unread on the socket in that case.
  if (input_length > kMaxFrameBytes || frame->output_capacity > kMaxFrameBytes) {
    return ReadStatus::kTooLarge;
  }
  frame->input.resize(input_length);
  // Started is true because the header has been read: a close here is a truncation even before the
  // first input byte.
  return ReadFull(fd, frame->input.data(), input_length, true, deadline);
}

ReadStatus ReadReplyFrame(int fd, std::uint32_t capacity, ReplyFrame* frame, Deadline deadline) {
  if (capacity > kMaxFrameBytes) capacity = kMaxFrameBytes;
  // The header and the output come in one piece nearly always, and nothing
  // follows a reply before the next request: one wait and one read take
  // both. The room for the output is left uninitialised (a whole library's
  // status may be asked for and a few bytes come back), so only what
  // arrives is touched and copied.
  std::uint8_t header[8];
  auto room = std::make_unique_for_overwrite<std::uint8_t[]>(capacity == 0 ? 1 : capacity);
  ReadStatus w = WaitReadable(fd, deadline);
  if (w != ReadStatus::kOk) return w;
  // The kernel fills the header first and puts the rest straight into room: if 60 bytes arrive, 8
  // land in header and 52 in room.
  iovec iov[2] = {{header, sizeof header}, {room.get(), capacity}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t got;
  do {
    got = recvmsg(fd, &msg, 0);
  } while (got < 0 && errno == EINTR);
  // Nothing of this reply had been read yet, so an end here is kClosed, not kTruncated.
  if (got == 0 || (got < 0 && errno == ECONNRESET)) return ReadStatus::kClosed;
  if (got < 0) return ReadStatus::kError;
  auto have = static_cast<std::size_t>(got);
  // A stream may split anywhere. If 5 bytes came, 3 more are read at header + 5; room is still
  // empty then, and setting have to 8 makes body 0 below.
  if (have < sizeof header) {
    ReadStatus s = ReadFull(fd, header + have, sizeof header - have, true, deadline);
    if (s != ReadStatus::kOk) return s;
    have = sizeof header;
  }
  frame->result = Le32(header);
  std::uint32_t length = Le32(header + 4);
  // Must precede the second read, since room holds only capacity bytes.
  if (length > capacity) return ReadStatus::kTooLarge;
  const std::size_t body = have - sizeof header;
  if (body > length) return ReadStatus::kError;  // more than the frame: out of turn
  // With a length of 100 and 52 bytes already in room, the remaining 48 are read in behind them.
  if (body < length) {
    ReadStatus s = ReadFull(fd, room.get() + body, length - body, true, deadline);
    if (s != ReadStatus::kOk) return s;
  }
  frame->output.assign(room.get(), room.get() + length);
  return ReadStatus::kOk;
}

bool WriteRequestFrame(int fd, std::uint32_t code, std::span<const std::uint8_t> input,
                       std::uint32_t output_capacity) {
  std::vector<std::uint8_t> bytes;
  // Header and payload share one buffer so that they can leave in a single send.
  bytes.reserve(12 + input.size());
  AppendLe32(&bytes, code);
  AppendLe32(&bytes, static_cast<std::uint32_t>(input.size()));
  AppendLe32(&bytes, output_capacity);
  bytes.insert(bytes.end(), input.begin(), input.end());
  return WriteAll(fd, bytes);
}

bool WriteReplyFrame(int fd, std::uint32_t result, std::span<const std::uint8_t> output) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(8 + output.size());
  AppendLe32(&bytes, result);
  AppendLe32(&bytes, static_cast<std::uint32_t>(output.size()));
  bytes.insert(bytes.end(), output.begin(), output.end());
  return WriteAll(fd, bytes);
}

// The most a reply can take: a data-in request for 36 bytes without sense gives 44 + 0 + 36 = 80.
// Other directions need room only for the block and sense.
std::uint32_t ReplyCapacity(const PassThroughRequest& request) {
  return kBlockBytes + request.sense_capacity +
         (request.direction == Direction::kIn ? request.transfer_length : 0);
}

std::vector<std::uint8_t> EncodeRequest(const PassThroughRequest& request) {
  ScsiPassThroughDirect32 block{};
  block.Length = kBlockBytes;
  block.PathId = request.path_id;
  block.TargetId = request.target_id;
  block.Lun = request.lun;
  // A longer CDB is cut to 16 bytes, and the copy below uses this clipped length.
  block.CdbLength = static_cast<std::uint8_t>(std::min<std::size_t>(request.cdb.size(), 16));
  block.SenseInfoLength = request.sense_capacity;
  // The enum's numbers are the wire values, so renumbering Direction would change the protocol.
  block.DataIn = static_cast<std::uint8_t>(request.direction);
  block.DataTransferLength = request.transfer_length;
  block.TimeOutValue = request.timeout_seconds;
  std::memcpy(block.Cdb, request.cdb.data(), block.CdbLength);
  std::vector<std::uint8_t> out(kBlockBytes);
  std::memcpy(out.data(), &block, kBlockBytes);
  // DecodeRequest accepts exactly DataTransferLength bytes after the block, so data_out must be
  // transfer_length bytes long.
  if (request.direction == Direction::kOut) {
    out.insert(out.end(), request.data_out.begin(), request.data_out.end());
  }
  return out;
}

// The request is filled in only after every check has passed, so a refused input leaves it as it
// was.
bool DecodeRequest(std::span<const std::uint8_t> input, PassThroughRequest* request,
                   std::string* why) {
  if (input.size() < kBlockBytes) {
    *why = "pass-through block shorter than 44 bytes";
    return false;
  }
  ScsiPassThroughDirect32 block;
  std::memcpy(&block, input.data(), kBlockBytes);
  if (block.Length != kBlockBytes) {
    *why = "pass-through block Length is not 44";
    return false;
  }
  if (block.CdbLength == 0 || block.CdbLength > 16) {
    *why = "CdbLength outside 1..16";
    return false;
  }
  // Tested before the cast below, so that the cast gives only the three values the wire allows.
  if (block.DataIn > 2) {
    *why = "DataIn is not 0, 1 or 2";
    return false;
  }
  if (block.DataTransferLength > kMaxTransferBytes) {
    *why = "DataTransferLength too large";
    return false;
  }
  auto direction = static_cast<Direction>(block.DataIn);
  // 24 bytes of data-out make 68 in all. A data-in request must be exactly 44, however much it
  // asks to get back.
  std::size_t expected =
      kBlockBytes + (direction == Direction::kOut ? block.DataTransferLength : 0);
  if (input.size() != expected) {
    *why = "input length does not match the data-out length";
    return false;
  }
  request->path_id = block.PathId;
  request->target_id = block.TargetId;
  request->lun = block.Lun;
  request->cdb.assign(block.Cdb, block.Cdb + block.CdbLength);
  request->direction = direction;
  // Without a data phase the sender's length means nothing, so it is dropped rather than passed
  // on.
  request->transfer_length = direction == Direction::kNone ? 0 : block.DataTransferLength;
  request->timeout_seconds = block.TimeOutValue;
  request->sense_capacity = block.SenseInfoLength;
  // Empty unless the direction is kOut, since the size check leaves nothing behind the block
  // otherwise.
  request->data_out.assign(input.begin() + kBlockBytes, input.end());
  return true;
}

std::vector<std::uint8_t> EncodeReply(const PassThroughRequest& request,
                                      const PassThroughReply& reply) {
  // Sense and data are cut to what the request allows, which keeps the reply within ReplyCapacity:
  // 252 bytes of data for a request of 36 become 36.
  std::size_t sense = std::min<std::size_t>(reply.sense.size(), request.sense_capacity);
  std::size_t data = request.direction == Direction::kIn
                         ? std::min<std::size_t>(reply.data_in.size(), request.transfer_length)
                         : 0;
  ScsiPassThroughDirect32 block{};
  block.Length = kBlockBytes;
  block.ScsiStatus = reply.status;
  block.PathId = request.path_id;
  block.TargetId = request.target_id;
  block.Lun = request.lun;
  block.CdbLength = static_cast<std::uint8_t>(request.cdb.size());
  block.SenseInfoLength = static_cast<std::uint8_t>(sense);
  block.DataIn = static_cast<std::uint8_t>(request.direction);
  // Data-out echoes the requested length though no data follows; otherwise this is the count of
  // data bytes actually appended.
  block.DataTransferLength = static_cast<std::uint32_t>(
      request.direction == Direction::kOut ? request.transfer_length : data);
  block.TimeOutValue = request.timeout_seconds;
  block.SenseInfoOffset = kBlockBytes;
  // An offset from the start of the reply, not an address: with 18 sense bytes the data starts at
  // 44 + 18 = 62.
  block.DataBuffer = static_cast<std::uint32_t>(kBlockBytes + sense);
  std::memcpy(block.Cdb, request.cdb.data(), std::min<std::size_t>(request.cdb.size(), 16));
  std::vector<std::uint8_t> out(kBlockBytes);
  std::memcpy(out.data(), &block, kBlockBytes);
  out.insert(out.end(), reply.sense.begin(), reply.sense.begin() + sense);
  out.insert(out.end(), reply.data_in.begin(), reply.data_in.begin() + data);
  return out;
}

bool DecodeReply(std::span<const std::uint8_t> output, const PassThroughRequest& request,
                 PassThroughReply* reply, std::string* why) {
  if (output.size() < kBlockBytes) {
    *why = "reply shorter than the pass-through block";
    return false;
  }
  ScsiPassThroughDirect32 block;
  std::memcpy(&block, output.data(), kBlockBytes);
  std::size_t sense = block.SenseInfoLength;
  std::size_t data = request.direction == Direction::kIn ? block.DataTransferLength : 0;
  // The limits and the exact total are both checked because SimConnection copies data_in into the
  // caller's buffer by its size alone, without a further bound.
  if (sense > request.sense_capacity || data > request.transfer_length ||
      output.size() != kBlockBytes + sense + data) {
    *why = "reply lengths do not match the request";
    return false;
  }
  // The data offset is compared only when there is data; the sense offset must be right even when
  // no sense came.
  if (block.SenseInfoOffset != kBlockBytes ||
      (data > 0 && block.DataBuffer != kBlockBytes + sense)) {
    *why = "reply offsets do not match its layout";
    return false;
  }
  reply->status = block.ScsiStatus;
  reply->sense.assign(output.begin() + kBlockBytes, output.begin() + kBlockBytes + sense);
  // The exact size check means that what remains after the sense is the data and nothing else.
  reply->data_in.assign(output.begin() + kBlockBytes + sense, output.end());
  return true;
}

}  // namespace tessera::scsi_wire
