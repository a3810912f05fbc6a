// PassThroughRequest: one SCSI pass-through request inside its DriverBuffer,
// as the command handlers see it.
//
// Every offset and length in the block comes from outside. The request is
// made once by the entry: the data area (DataBuffer, DataTransferLength) and
// the sense area (SenseInfoOffset, SenseInfoLength) become spans only when
// they lie wholly inside the record, after the block; handlers never touch
// bytes outside those spans. A request whose data area does not fit is
// refused before any handler runs (Fits).
//
// The handlers work on a copy of the block; the entry writes ScsiStatus back
// into the record when the command is done (Finish).
//
// Not thread-safe; one request belongs to one worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "emulation/sense_data.h"
#include "platform/driver_buffer.h"
#include "platform/ntddscsi.h"

namespace tessera::emulation {

class ScopedVirtualLibraryLock;  // virtual_library_lock.h

class PassThroughRequest {
 public:
  // `buffer` must stay valid, and used by no one else, while the request lives.
  explicit PassThroughRequest(DriverBuffer& buffer);
  PassThroughRequest(const PassThroughRequest&) = delete;
  PassThroughRequest& operator=(const PassThroughRequest&) = delete;

  // The request's adapter UID: the text of AdapterUid up to its first zero,
  // at most 32 characters.
  const std::string& uid() const { return uid_; }
  const ScsiPassThroughDirect32& block() const { return block_; }
  const std::uint8_t* cdb() const { return block_.Cdb; }
  std::uint8_t operation_code() const { return block_.Cdb[0]; }
  std::uint8_t path_id() const { return block_.PathId; }
  std::uint8_t target_id() const { return block_.TargetId; }
  std::uint8_t lun() const { return block_.Lun; }

  // False when DataBuffer and DataTransferLength, or SenseInfoOffset and
  // SenseInfoLength, name bytes outside the record or over the block.
  bool Fits() const { return data_fits_ && sense_fits_; }

  // The whole data area; empty when it does not fit.
  std::span<std::uint8_t> data() const { return data_; }
  // The part of the data area that a data-in command with this allocation
  // length fills: the host receives no more than its data area holds.
  std::span<std::uint8_t> DataIn(std::uint32_t allocation_length) const;

  // The sense area; empty when the host gave none or it does not fit.
  std::span<std::uint8_t> sense() const { return sense_; }
  // Copies as much of `bytes` as the sense area holds, and keeps the first
  // kFixedSenseSize bytes as the request's sense (last_sense).
  void WriteSense(std::span<const std::uint8_t> bytes);
  // The sense last written, zeros when none was.
  const FixedSense& last_sense() const { return last_sense_; }

  // Data-in bytes the command returned (0 until a handler says otherwise);
  // what the host receives as the transferred length.
  std::uint32_t transferred() const { return transferred_; }
  // Sets the transferred length, never beyond the data area.
  void set_transferred(std::size_t bytes);

  // True when the record carries a host deadline that has passed.
  bool DeadlinePassed() const;
  // The moment by which a command that waits must answer for its host to
  // still get the answer: a little before the host's deadline (a tenth of
  // the time left, at most a second, for the way back to the host), on the
  // steady clock. Nothing when the record carries no deadline.
  std::optional<std::chrono::steady_clock::time_point> AnswerBy() const;

  // The virtual library's named mutex as the entry holds it for this
  // command; null when it holds none. A handler that waits for something
  // other than the library gives it up meanwhile (LibraryLockReleased).
  ScopedVirtualLibraryLock* library_lock() const { return library_lock_; }
  void set_library_lock(ScopedVirtualLibraryLock* lock) { library_lock_ = lock; }

  std::uint8_t scsi_status() const { return block_.ScsiStatus; }
  void set_scsi_status(std::uint8_t status) { block_.ScsiStatus = status; }

  // Writes ScsiStatus and the transferred length (DataTransferLength) into
  // the record's block, and for CHECK CONDITION the length of the sense
  // written (SenseInfoLength: 8 + its additional sense length, within the
  // area), which the driver hands on as the sense length returned.
  void Finish();

 private:
  DriverBuffer& buffer_;
  ScsiPassThroughDirect32 block_;
  std::string uid_;
  bool data_fits_ = false;
  bool sense_fits_ = false;
  std::span<std::uint8_t> data_;
  std::span<std::uint8_t> sense_;
  FixedSense last_sense_{};
  std::uint32_t transferred_ = 0;
  std::uint8_t sense_written_ = 0;
  ScopedVirtualLibraryLock* library_lock_ = nullptr;
};

// Length of the text in a fixed-size character field (up to the first zero).
std::size_t BoundedLength(const char* text, std::size_t size);

}  // namespace tessera::emulation
