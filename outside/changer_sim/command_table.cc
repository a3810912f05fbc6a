// The operation codes this library answers and the checks they share.
#include <algorithm>

#include "outside/changer_sim/commands.h"

namespace tessera::changer_sim {
namespace {

// FindCommand returns the first row that matches, so an operation code needs exactly one row. The
// two numbers are the place and width of the length field: 7, 3 means CDB bytes 7 to 9. Both must
// stay inside the CDB of that code's group, because AllocationLength does not check them.
constexpr CommandInfo kCommands[] = {
    {scsi::kTestUnitReady, "TEST UNIT READY", 0, 0, false},
    {scsi::kRequestSense, "REQUEST SENSE", 4, 1, false},
    {scsi::kInitializeElementStatus, "INITIALIZE ELEMENT STATUS", 0, 0, false},
    {scsi::kInquiry, "INQUIRY", 3, 2, false},
    {scsi::kModeSelect6, "MODE SELECT(6)", 4, 1, true},
    {scsi::kModeSense6, "MODE SENSE(6)", 4, 1, false},
    {scsi::kReadBuffer, "READ BUFFER", 6, 3, false},
    {scsi::kLogSense, "LOG SENSE", 7, 2, false},
    {scsi::kMoveMedium, "MOVE MEDIUM", 0, 0, false},
    {scsi::kReadElementStatus, "READ ELEMENT STATUS", 7, 3, false},
    {scsi::kPreventAllowMediumRemoval, "PREVENT ALLOW MEDIUM REMOVAL", 0, 0, false},
    {scsi::kPositionToElement, "POSITION TO ELEMENT", 0, 0, false},
    {scsi::kModeSense10, "MODE SENSE(10)", 7, 2, false},
    {scsi::kExchangeMedium, "EXCHANGE MEDIUM", 0, 0, false},
    {scsi::kInitializeElementStatusWithRange, "INITIALIZE ELEMENT STATUS WITH RANGE", 0, 0, false},
    {scsi::kSimulatedStationCycle, "STATION CYCLE (simulation)", 7, 2, true},
};

}  // namespace

Reply CheckCondition(scsi::SenseCode code, std::optional<scsi::FieldPointer> field) {
  Reply r;
  r.status = scsi::kCheckCondition;
  scsi::FixedSense s = scsi::MakeFixedSense(code, field);
  r.sense.assign(s.begin(), s.end());
  return r;
}

Reply CdbError(std::uint16_t byte, std::optional<std::uint8_t> bit) {
  return CheckCondition(scsi::kSenseInvalidFieldInCdb, scsi::FieldPointer{true, byte, bit});
}

// Only the tail is cut. Length fields already encoded in the bytes keep the full size, so an
// initiator that asked for too little can see how much there is.
Reply DataReply(std::vector<std::uint8_t> bytes, std::uint32_t allocation_length) {
  if (bytes.size() > allocation_length) bytes.resize(allocation_length);
  Reply r;
  r.data = std::move(bytes);
  return r;
}

const CommandInfo* FindCommand(std::uint8_t opcode) {
  for (const CommandInfo& c : kCommands) {
    if (c.opcode == opcode) return &c;
  }
  return nullptr;
}

// Reads the field big-endian: bytes 00 10 00 give 4096. The CDB must already have its full length,
// which is why CheckCdb tests that first.
std::uint32_t AllocationLength(const CommandInfo& info, std::span<const std::uint8_t> cdb) {
  std::uint32_t v = 0;
  for (std::uint8_t i = 0; i < info.allocation_bytes; ++i) {
    v = (v << 8) | cdb[info.allocation_offset + i];
  }
  return v;
}

std::optional<Reply> CheckCdb(const CommandInfo& info, std::span<const std::uint8_t> cdb,
                              std::uint32_t data_in_capacity, std::size_t data_out_length) {
  std::size_t length = scsi::CdbLengthOfGroup(info.opcode);
  // A READ ELEMENT STATUS CDB of 6 bytes instead of 12 is refused with the pointer at byte 6.
  if (cdb.size() < length) {
    // The CDB stops short of its own fields: point at the first one missing.
    return CdbError(static_cast<std::uint16_t>(cdb.size()));
  }
  // The control byte is the last one of the CDB, so its place depends on the group.
  std::uint8_t control = cdb[length - 1];
  if (control & 0x04) return CdbError(static_cast<std::uint16_t>(length - 1), 2);  // NACA
  if (control & 0x01) return CdbError(static_cast<std::uint16_t>(length - 1), 0);  // LINK
  std::uint32_t alloc = AllocationLength(info, cdb);
  // A command without a length field has 0 here and passes. A length equal to the limit passes
  // too.
  if (info.data_out ? alloc > data_out_length : alloc > data_in_capacity) {
    return CdbError(info.allocation_offset);
  }
  return std::nullopt;
}

Reply RequestSense(const std::optional<scsi::FixedSense>& pending,
                   std::span<const std::uint8_t> cdb) {
  if (cdb[1] & 0x01) return CdbError(1, 0);  // descriptor format is not offered
  // Sense travels here as ordinary data with GOOD status, so having nothing pending is no error.
  scsi::FixedSense s = pending ? *pending : scsi::MakeFixedSense({});
  return DataReply(std::vector<std::uint8_t>(s.begin(), s.end()), cdb[4]);
}

}  // namespace tessera::changer_sim
