/*
 * Builds the SCSI commands of the benchmark and times them over several routes to a library. Cdb
 * and DataInLength describe a command; each Send then reads the clock, makes the call under test,
 * reads the clock again and only afterwards checks the status. A successful move flips the shared
 * MoveState, which decides the direction of the next move, so the flag and the cartridge stay in
 * step from one path to the next. A failure comes back as -1 and leaves the flag alone.
 */
#include "tools/tessera_bench/command_paths.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "emulation/request_entry.h"
#include "emulation/testing/scsi_request.h"
#include "raw_scsi/cdbxfer.h"

namespace tessera::bench {
namespace {

constexpr std::uint32_t kInquiryLength = 36;
constexpr std::uint8_t kVolumeTags = 0x10;
// Passed as the element count with start address 0, so that a single request covers the whole
// library.
constexpr std::uint16_t kAllElements = 0xFFFF;
// Generous, so that a busy machine never turns a slow answer into a failure.
constexpr std::uint32_t kHostTimeoutSeconds = 600;

using Clock = std::chrono::steady_clock;

std::int64_t Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

std::vector<std::uint8_t> Cdb(Command command, const VirtualLibrary& v, bool loaded) {
  switch (command) {
    case Command::kTestUnitReady:
      return {0x00, 0, 0, 0, 0, 0};
    case Command::kInquiry:
      // Byte 4 is the allocation length and has to agree with DataInLength, which gives the buffer
      // length for the same command.
      return {0x12, 0, 0, 0, kInquiryLength, 0};
    case Command::kReadElementStatus:
      return emulation::testing::ReadElementStatusCdb(0, 0, kAllElements, v.res_length);
    case Command::kMoveMedium:
      // The cartridge's present place picks source and destination, so repeated moves alternate
      // instead of asking for a cartridge that has already left.
      return loaded ? emulation::testing::MoveMediumCdb(0, v.drive, v.slot)
                    : emulation::testing::MoveMediumCdb(0, v.slot, v.drive);
  }
  return {};
}

std::uint32_t DataInLength(Command command, const VirtualLibrary& v) {
  switch (command) {
    case Command::kInquiry:
      return kInquiryLength;
    case Command::kReadElementStatus:
      return v.res_length;
    default:
      return 0;
  }
}

// Index of a request record: the command, and the unload for a move.
std::size_t RequestIndex(Command command, bool loaded) {
  // The enum values 0 to 3 index the records directly; a move with the cartridge in the drive
  // takes record 4, the unload.
  return command == Command::kMoveMedium && loaded ? 4 : static_cast<std::size_t>(command);
}

void OpenAdapter(unsigned scsi_port, scsi_host::HostAdapter* adapter) {
  // The throw leaves the constructor of the calling path, so a path object without an open adapter
  // never exists.
  const DWORD error = adapter->Open(scsi_port);
  if (error != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the virtual adapter Scsi" + std::to_string(scsi_port) +
                             ": (error " + std::to_string(error) + ")");
  }
}

}  // namespace

const char* CommandName(Command command) {
  switch (command) {
    case Command::kTestUnitReady:
      return "TEST UNIT READY";
    case Command::kInquiry:
      return "INQUIRY";
    case Command::kReadElementStatus:
      return "READ ELEMENT STATUS";
    case Command::kMoveMedium:
      return "MOVE MEDIUM";
  }
  return "?";
}

EntryPath::EntryPath(emulation::EmulatorState& state, const VirtualLibrary& library,
                     MoveState& move)
    : state_(state), move_(move), work_(std::make_unique<DriverBuffer>()) {
  std::memset(work_.get(), 0, sizeof(DriverBuffer));
  for (std::size_t i = 0; i <= 4; ++i) {
    // Rounds 0 to 3 follow the enum order that RequestIndex relies on, with round 3 as the load;
    // round 4 adds the same move in the other direction.
    const Command command = i == 4 ? Command::kMoveMedium : kAllCommands[i];
    emulation::testing::ScsiRequest request = emulation::testing::Request(
        Cdb(command, library, i == 4), DataInLength(command, library), library.target_id);
    request.uid = kAdapterUid;
    requests_.push_back(emulation::testing::MakePassThroughBuffer(request));
  }
}

std::int64_t EntryPath::Send(Command command) {
  const DriverBuffer& request = *requests_[RequestIndex(command, move_.loaded)];
  // The header, the block and the sense area; data-in commands write their
  // data area themselves.
  std::memcpy(work_.get(), &request, kDriverBufferHeaderSize + kDriverDataOffset);
  // The copy above stays outside the timing; just the conversion is measured.
  const Clock::time_point start = Clock::now();
  emulation::ConvertDriverBuffer(state_, *work_);
  const std::int64_t elapsed = Since(start);
  ScsiPassThroughDirect32 block;
  // The block lies in a byte buffer, and memcpy reads it without alignment or aliasing trouble.
  // Two statuses have to be zero: that of the buffer and the SCSI status inside the block.
  std::memcpy(&block, work_->IoBuffer, sizeof(block));
  if (work_->Status != 0 || block.ScsiStatus != 0) return -1;
  if (command == Command::kMoveMedium) move_.loaded = !move_.loaded;
  return elapsed;
}

// One buffer serves every command, so it takes the larger of the two data-in lengths. Send passes
// on just the part a command needs, which is an empty span for TEST UNIT READY and MOVE MEDIUM.
AdapterPath::AdapterPath(unsigned scsi_port, const VirtualLibrary& library, MoveState& move)
    : library_(library), move_(move), data_(std::max(library.res_length, kInquiryLength)) {
  OpenAdapter(scsi_port, &adapter_);
}

std::int64_t AdapterPath::Send(Command command) {
  scsi_host::ScsiCommand c;
  c.target_id = library_.target_id;
  c.cdb = Cdb(command, library_, move_.loaded);
  c.timeout_seconds = kHostTimeoutSeconds;
  const std::uint32_t length = DataInLength(command, library_);
  c.direction = length > 0 ? scsi_host::Direction::kIn : scsi_host::Direction::kNone;
  std::span<std::uint8_t> data(data_.data(), length);
  scsi_host::ScsiResult result;
  const Clock::time_point start = Clock::now();
  const DWORD error = adapter_.PassThrough(c, data, &result);
  const std::int64_t elapsed = Since(start);
  if (error != ERROR_SUCCESS || result.scsi_status != 0) return -1;
  if (command == Command::kMoveMedium) move_.loaded = !move_.loaded;
  return elapsed;
}

AdapterRoundTrip::AdapterRoundTrip(unsigned scsi_port) { OpenAdapter(scsi_port, &adapter_); }

std::int64_t AdapterRoundTrip::Send(Command) {
  scsi_host::ScsiCommand c;
  c.target_id = kEmptyTarget;
  // TEST UNIT READY carries no element address, so an empty VirtualLibrary will do.
  c.cdb = Cdb(Command::kTestUnitReady, {}, false);
  c.timeout_seconds = kHostTimeoutSeconds;
  scsi_host::ScsiResult result;
  const Clock::time_point start = Clock::now();
  const DWORD error = adapter_.PassThrough(c, {}, &result);
  const std::int64_t elapsed = Since(start);
  // The entry answers "no device" for an empty target; the driver passes it
  // on as device-not-connected (1167), or as an I/O error (1117) before it
  // knew that answer.
  const bool answered = error == ERROR_SUCCESS || error == 1167 || error == 1117;
  return answered ? elapsed : -1;
}

DirectPath::DirectPath(const emulation::Absl& physical, const VirtualLibrary& library,
                       MoveState& move)
    : absl_(physical),
      library_(library),
      move_(move),
      data_(std::max(library.physical_res_length, kInquiryLength)) {}

std::int64_t DirectPath::Send(Command command) {
  const emulation::Absl& a = absl_;
  const Clock::time_point start = Clock::now();
  std::uint32_t result = 0;
  switch (command) {
    case Command::kTestUnitReady:
      result = RawTestUnitReady(a.Board, a.Bus, a.ScsiId, a.Lun);
      break;
    case Command::kInquiry:
      result = RawInquiry(a.Board, a.Bus, a.ScsiId, a.Lun, data_.data(), kInquiryLength);
      break;
    case Command::kReadElementStatus:
      // The reply describes the whole physical library, so its bound is physical_res_length, for
      // which the constructor sized data_.
      result = RawReadElementStatus(a.Board, a.Bus, a.ScsiId, a.Lun, kVolumeTags, 0, kAllElements,
                                    data_.data(), library_.physical_res_length);
      break;
    case Command::kMoveMedium:
      result = move_.loaded ? RawMoveMedium(a.Board, a.Bus, a.ScsiId, a.Lun, 0,
                                            library_.physical_drive, library_.physical_slot)
                            : RawMoveMedium(a.Board, a.Bus, a.ScsiId, a.Lun, 0,
                                            library_.physical_slot, library_.physical_drive);
      break;
  }
  const std::int64_t elapsed = Since(start);
  if (result != 0) return -1;
  if (command == Command::kMoveMedium) move_.loaded = !move_.loaded;
  return elapsed;
}

}  // namespace tessera::bench
