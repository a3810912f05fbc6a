// The command ring of one TCMU device: the kernel's SCSI target puts the
// commands sent to the device into a ring in memory shared with us (the UIO
// device's map 0), and we answer each in place.
//
// TcmuRing works on that memory only; TcmuDevice (tcmu_device.h) maps it
// and does the waiting and the kernel's wake-up. Every offset the ring holds
// (command, CDB, data vectors) is checked against the mapped size before it
// is used, so a damaged ring ends in a refusal, never in a stray access.
//
// Thread safety: one thread per ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tessera::tcmu {

// Which way a command's data goes. The ring does not say; the operation
// code does (DataDirectionOf).
enum class DataDirection { kNone, kIn, kOut };

DataDirection DataDirectionOf(std::uint8_t operation_code, std::size_t data_length);

struct Command {
  std::span<const std::uint8_t> cdb;
  DataDirection direction = DataDirection::kNone;
  // The data-out bytes (gathered from the ring), or the space a data-in
  // answer may fill (at most data_length bytes).
  std::vector<std::uint8_t> data;
  std::size_t data_length = 0;
};

struct Answer {
  std::uint8_t scsi_status = 0;
  std::vector<std::uint8_t> sense;  // fixed-format sense, up to 96 bytes
  // Data-in: the bytes returned (at most the command's data_length).
  std::vector<std::uint8_t> data;
};

class TcmuRing {
 public:
  // `base` is the mapped area of `size` bytes (mailbox, ring, data).
  TcmuRing(std::uint8_t* base, std::size_t size) : base_(base), size_(size) {}

  // False when the mailbox does not describe a ring inside the area.
  bool Valid() const;

  // Answers every command between the ring's tail and head with `handler`,
  // in order, and moves the tail past them. Returns the number of commands
  // answered; a malformed entry is answered CHECK CONDITION (ILLEGAL REQUEST)
  // without calling the handler, and a command the kernel has aborted (a
  // task management entry after it names it) CHECK CONDITION (ABORTED
  // COMMAND) without calling it. Nothing is ever written outside an entry.
  using Handler = std::function<Answer(const Command&)>;
  int ProcessPending(const Handler& handler);

  // Answers every command between tail and head without running any: what
  // a handler that starts finds there was given to one that is gone, which
  // may have run it. Each gets CHECK CONDITION, UNIT ATTENTION, POWER ON,
  // RESET, OR BUS DEVICE RESET OCCURRED (6/29/00), as from a changer that
  // was reset: its outcome is unknown, and the host reads the element status
  // anew. Returns the number answered.
  int AnswerLeftOver();

 private:
  // Walks the entries from the tail: each command gets `answer`; the tail
  // moves past every entry. `answer` is called with the entry and its length.
  int Walk(const std::function<void(std::uint8_t* entry, std::uint32_t length)>& answer);

  std::uint8_t* base_;
  std::size_t size_;
};

}  // namespace tessera::tcmu
