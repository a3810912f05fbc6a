/*
 * Reads SCSI commands out of a ring shared with the kernel and writes each answer over its own
 * request. One loop, Walk, follows the entries from the tail to the head and publishes the tail
 * after each; the two answering calls differ only in the callback they give it. ProcessPending's
 * callback checks an entry, gathers its data, runs the handler and scatters the result, while
 * AnswerLeftOver's writes one fixed sense. The kernel shares this memory, so the mailbox is
 * checked again on each call, and offsets and lengths are bounded before use.
 */
#include "tcmu/tcmu_ring.h"

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstring>

#include "tcmu/tcmu_layout.h"

namespace tessera::tcmu {
namespace {

std::uint32_t LoadAcquire(std::uint32_t* p) {
  // Acquire order keeps the reads of the entries from moving ahead of the read of the head that
  // announced them.
  return std::atomic_ref<std::uint32_t>(*p).load(std::memory_order_acquire);
}

void StoreRelease(std::uint32_t* p, std::uint32_t value) {
  // Release order makes the answer visible before the tail that hands the entry back.
  std::atomic_ref<std::uint32_t>(*p).store(value, std::memory_order_release);
}

bool Inside(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  // Subtracts rather than adds, because offset + length can wrap: offset 100 with length 2^64 - 50
  // sums to 50, yet here it is compared with size - 100 and fails. A zero length at offset == size
  // passes.
  return offset <= size && length <= size - offset;
}

// Answers in place: the response overlays the request, and never goes past
// the entry's `length` bytes (a short entry keeps what fits: its status, part
// of the sense, or nothing).
void Respond(std::uint8_t* entry, std::uint32_t length, std::uint8_t status,
             const std::uint8_t* sense, std::size_t sense_length) {
  constexpr std::size_t kStatusAt = offsetof(CommandResponse, scsi_status);
  constexpr std::size_t kSenseAt = offsetof(CommandResponse, sense_buffer);
  if (length <= kStatusAt) return;
  entry[kStatusAt] = status;
  if (length <= kSenseAt) return;
  const std::size_t room = std::min<std::size_t>(length - kSenseAt, kSenseBufferSize);
  // The request's own bytes lie here, so without the clearing they would be read as sense after a
  // short or empty one.
  std::memset(entry + kSenseAt, 0, room);
  // An empty sense may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (sense_length > 0) std::memcpy(entry + kSenseAt, sense, std::min(sense_length, room));
}

void Refuse(std::uint8_t* entry, std::uint32_t length) {
  // Byte 7 counts the bytes that follow it: 8 + 10 = 18, the array's size.
  const std::uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
  Respond(entry, length, 2, sense, sizeof sense);  // INVALID FIELD IN CDB
}

}  // namespace

DataDirection DataDirectionOf(std::uint8_t operation_code, std::size_t data_length) {
  // The length decides first: MODE SELECT with no data is kNone, not kOut. A further data-out
  // operation code needs a case below, since under the default its bytes would not be gathered for
  // the handler.
  if (data_length == 0) return DataDirection::kNone;
  switch (operation_code) {
    case 0x15:  // MODE SELECT(6)
    case 0x55:  // MODE SELECT(10)
    case 0x1D:  // SEND DIAGNOSTIC
    case 0x3B:  // WRITE BUFFER
    case 0x4C:  // LOG SELECT
    case 0x5F:  // PERSISTENT RESERVE OUT
    case 0xB6:  // SEND VOLUME TAG
    case 0xA4:  // MAINTENANCE OUT
      return DataDirection::kOut;
    default:
      return DataDirection::kIn;
  }
}

bool TcmuRing::Valid() const {
  if (size_ < sizeof(Mailbox)) return false;
  auto* mailbox = reinterpret_cast<const Mailbox*>(base_);
  // The minimum size also keeps cmdr_size above zero, which the modulo in Walk relies on. Starting
  // past the mailbox keeps answers from overwriting the head and tail.
  return mailbox->cmdr_size >= sizeof(CommandResponse) && mailbox->cmdr_off >= sizeof(Mailbox) &&
         Inside(mailbox->cmdr_off, mailbox->cmdr_size, size_);
}

int TcmuRing::Walk(const std::function<void(std::uint8_t*, std::uint32_t)>& answer) {
  if (!Valid()) return 0;
  auto* mailbox = reinterpret_cast<Mailbox*>(base_);
  const std::uint32_t ring_size = mailbox->cmdr_size;
  std::uint8_t* ring = base_ + mailbox->cmdr_off;
  int answered = 0;
  std::uint32_t tail = mailbox->cmd_tail;
  // What came before the call: the caller wakes the kernel for these, and
  // later ones wait for the next call rather than delay that.
  const std::uint32_t head = LoadAcquire(&mailbox->cmd_head);
  while (tail != head) {
    // The first test must come before the subtraction, which would wrap for a tail beyond the
    // ring.
    if (tail >= ring_size || ring_size - tail < sizeof(EntryHeader)) break;
    std::uint8_t* entry = ring + tail;
    auto* header = reinterpret_cast<EntryHeader*>(entry);
    const std::uint32_t length = header->len_op & ~kOpMask;
    // A zero length would loop here forever. The tail stays at the bad entry, so the next call
    // stops at the same place.
    if (length == 0 || length > ring_size - tail) break;  // a ring we cannot follow
    const std::uint32_t op = header->len_op & kOpMask;
    if (op == kOpCommand) {
      ++answered;
      answer(entry, length);
    } else if (op != kOpPad && op != kOpTaskManagement) {
      header->uflags |= kUserFlagUnknownOp;  // a later kind we do not know
    }
    // With a ring of 512, a pad of 80 at 432 leads to 512 % 512 = 0, the ring's start.
    tail = (tail + length) % ring_size;
    // From here the kernel may reuse the entry, so nothing may touch it once its callback has
    // returned.
    StoreRelease(&mailbox->cmd_tail, tail);
  }
  return answered;
}

// Must run before the first ProcessPending, which would hand the same commands to its handler.
// Afterwards the tail has passed them, so they are not seen again.
int TcmuRing::AnswerLeftOver() {
  const std::uint8_t sense[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00};
  return Walk([&](std::uint8_t* entry, std::uint32_t length) {
    Respond(entry, length, 2, sense, sizeof sense);
  });
}

int TcmuRing::ProcessPending(const Handler& handler) {
  if (!Valid()) return 0;
  auto* mailbox = reinterpret_cast<Mailbox*>(base_);
  const std::uint32_t ring_size = mailbox->cmdr_size;
  std::uint8_t* ring = base_ + mailbox->cmdr_off;
  const bool read_len = (mailbox->flags & kMailboxFlagReadLength) != 0;
  // Whether a task management entry between `entry` and the head names the
  // command: the kernel aborted it (its host gave up) before it ran here.
  auto aborted = [&](const std::uint8_t* entry, std::uint16_t id) {
    std::uint32_t at = static_cast<std::uint32_t>(entry - ring);
    // Reads the head anew instead of using Walk's snapshot, so an abort queued while earlier
    // commands ran is still found.
    const std::uint32_t head = LoadAcquire(&mailbox->cmd_head);
    while (at != head && at < ring_size && ring_size - at >= sizeof(EntryHeader)) {
      EntryHeader h;
      std::memcpy(&h, ring + at, sizeof h);
      const std::uint32_t length = h.len_op & ~kOpMask;
      if (length == 0 || length > ring_size - at) return false;
      if ((h.len_op & kOpMask) == kOpTaskManagement && length >= sizeof(TaskManagementEntry)) {
        TaskManagementEntry tmr;
        std::memcpy(&tmr, ring + at, sizeof tmr);
        // The claimed count is cut to what the entry can hold: 40 bytes with a 32-byte fixed part
        // leave room for (40 - 32) / 2 = 4 ids, whatever cmd_cnt says.
        const std::uint32_t ids = std::min<std::uint32_t>(
            tmr.cmd_cnt, (length - sizeof(TaskManagementEntry)) / sizeof(std::uint16_t));
        for (std::uint32_t i = 0; i < ids; ++i) {
          std::uint16_t named;
          std::memcpy(&named, ring + at + sizeof(TaskManagementEntry) + i * sizeof named,
                      sizeof named);
          if (named == id) return true;
        }
      }
      at = (at + length) % ring_size;
    }
    return false;
  };
  return Walk([&](std::uint8_t* entry, std::uint32_t length) {
    auto* header = reinterpret_cast<EntryHeader*>(entry);
    if (length < sizeof(CommandResponse)) {
      Refuse(entry, length);  // no room for the whole answer: cannot happen with a sound kernel
      return;
    }
    if (aborted(entry, header->cmd_id)) {
      const std::uint8_t sense[18] = {0x70, 0, 0x0B, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x00, 0x00};
      Respond(entry, length, 2, sense, sizeof sense);  // never sent to the library
      return;
    }
    CommandRequest request;
    // Copied out because the answer will overwrite these fields in place.
    std::memcpy(&request, entry, sizeof request);
    const std::uint64_t room = (length - sizeof(CommandRequest)) / sizeof(IoVector);
    std::vector<IoVector> pieces;
    // Sixteen bytes is the longest CDB length chosen below, so the CDB needs no second check once
    // its group is known.
    bool sound = request.iov_cnt <= room && Inside(request.cdb_off, 16, size_);
    Command command;
    for (std::uint64_t i = 0; sound && i < request.iov_cnt; ++i) {
      IoVector v;
      std::memcpy(&v, entry + sizeof(CommandRequest) + i * sizeof(IoVector), sizeof v);
      // Vectors may overlap, so each can fit while their sum does not. Keeping the sum within
      // size_ bounds the gathered copy and keeps this subtraction from wrapping: in an area of
      // 8192, a third vector of 4096 is refused, as 4096 > 8192 - 8192.
      if (!Inside(v.offset, v.length, size_) || v.length > size_ - command.data_length) {
        sound = false;
      }
      pieces.push_back(v);
      command.data_length += v.length;
    }
    if (!sound) {
      Refuse(entry, length);
      return;
    }
    const std::uint8_t* cdb = base_ + request.cdb_off;
    // The CDB's length from its group code.
    const std::uint8_t group = cdb[0] >> 5;
    // The group is the top three bits: 0x12 gives 0 and 6 bytes, 0x55 gives 2 and 10, 0xB6 gives 5
    // and 12.
    const std::size_t cdb_length = group == 0 ? 6 : group <= 2 ? 10 : group == 4 ? 16 : 12;
    command.cdb = std::span<const std::uint8_t>(cdb, cdb_length);
    command.direction = DataDirectionOf(cdb[0], command.data_length);
    if (command.direction == DataDirection::kOut) {
      for (const IoVector& p : pieces) {
        command.data.insert(command.data.end(), base_ + p.offset, base_ + p.offset + p.length);
      }
    }
    // The CDB span points into the shared area, so the handler must not keep it after it returns.
    Answer answer = handler(command);
    std::size_t returned = 0;
    if (command.direction == DataDirection::kIn) {
      // Too long an answer is cut to the space offered. A short one fills the vectors in order: 30
      // bytes over vectors of 20 and 16 go in as 20 and 10.
      std::size_t left = std::min(answer.data.size(), command.data_length);
      for (const IoVector& p : pieces) {
        std::size_t n = std::min<std::size_t>(left, p.length);
        if (n > 0) std::memcpy(base_ + p.offset, answer.data.data() + returned, n);
        returned += n;
        left -= n;
      }
    }
    Respond(entry, length, answer.scsi_status, answer.sense.data(), answer.sense.size());
    // The count is reported only if the mailbox announced the feature, and the flag marks read_len
    // as filled in. A short answer thus reports its real size, such as 30 of 36.
    if (read_len && command.direction == DataDirection::kIn) {
      reinterpret_cast<CommandResponse*>(entry)->read_len = static_cast<std::uint32_t>(returned);
      header->uflags |= kUserFlagReadLength;
    }
  });
}

}  // namespace tessera::tcmu
