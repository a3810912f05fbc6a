// The simulated library's command set (SPC-3, SMC-3) as functions from a
// CDB, its data and the library it asks about to a reply. Each checks the
// fields it uses and answers CHECK CONDITION, ILLEGAL REQUEST, with a field
// pointer for what the command set does not allow; data is cut to the
// allocation length. They keep no state and never wait: Changer adds
// initiators, readiness, timing and persistence.
//
// Vendor-specific data of this library:
//   INQUIRY page 0xCC: bytes 4-7 moves completed (life), 8-11 moves failed
//     since start, 12-27 firmware build (the revision, blank-padded).
//   LOG SENSE page 0x30 (counters): parameter 0 moves completed (life),
//     parameter 1 moves failed since start, 4-byte binary values.
//   READ BUFFER buffer 0 (64 bytes): vendor, product, revision as INQUIRY
//     gives them, the serial number blank-padded to 32 bytes, then the
//     moves completed (4 bytes); modes 0 (header and data), 2 (data),
//     3 (descriptor).
//   Mode pages: 0x1D element address assignment, 0x1E transport geometry,
//     0x1F device capabilities (moves and exchanges between slots, mail
//     slots and drives), none of them changeable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "outside/changer_sim/library_model.h"
#include "raw_scsi/scsi_codes.h"

namespace tessera::changer_sim {

struct Reply {
  std::uint8_t status = scsi::kGood;
  std::vector<std::uint8_t> sense;  // fixed format, with CHECK CONDITION
  std::vector<std::uint8_t> data;   // data-in bytes
};

Reply CheckCondition(scsi::SenseCode code, std::optional<scsi::FieldPointer> field = {});
// INVALID FIELD IN CDB pointing at `byte` (and `bit`).
Reply CdbError(std::uint16_t byte, std::optional<std::uint8_t> bit = {});
// GOOD with `bytes` cut to the allocation length.
Reply DataReply(std::vector<std::uint8_t> bytes, std::uint32_t allocation_length);

// What the operation codes need before their handler runs.
// STATION CYCLE (0xC1, the simulation's own; parameter list length CDB
// bytes 7-8): the operator opens the mail slots, takes out and puts in
// cartridges, and closes them. The data holds entries of
// kStationEntryBytes: bytes 0-1 the mail slot, byte 2 the action, bytes
// 4-35 for a put-in the volume tag of a cartridge the operator took out
// earlier (the library's inventory never changes). All entries or none are
// carried out; then every initiator gets UNIT ATTENTION, IMPORT OR EXPORT
// ELEMENT ACCESSED (6/28/01). A cartridge put in has no source and reports
// IMPEXP (placed by the operator).
inline constexpr std::size_t kStationEntryBytes = 36;
inline constexpr std::uint8_t kStationTakeOut = 0;
inline constexpr std::uint8_t kStationPutIn = 1;

struct CommandInfo {
  std::uint8_t opcode;
  const char* name;
  std::uint8_t allocation_offset;  // CDB byte of the allocation length (0: none)
  std::uint8_t allocation_bytes;
  bool data_out;  // the length field is a parameter list length
};

// nullptr for an operation code this library does not support.
const CommandInfo* FindCommand(std::uint8_t opcode);

// Checks every command shares: the CDB is as long as its group, NACA and
// LINK are clear, an allocation length fits the data-in buffer and a
// parameter list length fits the data sent. nullopt when it passes.
std::optional<Reply> CheckCdb(const CommandInfo& info, std::span<const std::uint8_t> cdb,
                              std::uint32_t data_in_capacity, std::size_t data_out_length);

// The allocation (or parameter list) length of the CDB; 0 when it has none.
std::uint32_t AllocationLength(const CommandInfo& info, std::span<const std::uint8_t> cdb);

Reply Inquiry(const Identity& identity, const Counters& counters,
              std::span<const std::uint8_t> cdb);
// The standard INQUIRY data of a logical unit that is not there.
Reply InquiryNoUnit(std::span<const std::uint8_t> cdb);
Reply ModeSense(const Geometry& geometry, std::span<const std::uint8_t> cdb);
// MODE SENSE(10): the same pages under the 8-byte header.
Reply ModeSense10(const Geometry& geometry, std::span<const std::uint8_t> cdb);
Reply ModeSelect(const Geometry& geometry, std::span<const std::uint8_t> cdb,
                 std::span<const std::uint8_t> parameters);
// What READ ELEMENT STATUS tells of the cartridges: a library may have no
// reader for volume tags (VOLTAG is then an invalid field) or report no
// medium type (the field stays 0, "unspecified").
struct ElementReporting {
  bool medium_types = true;
  bool volume_tags = true;
};
// DVCID (byte 6 bit 0): drive descriptors carry a device identifier (ASCII,
// vendor specific, "<serial>-DRIVE<n>" blank-padded to 32 bytes), the other
// descriptors an empty one; CURDATA (bit 1) changes nothing, the data is
// always current.
Reply ReadElementStatus(const Geometry& geometry, const Positions& positions,
                        std::span<const std::uint8_t> cdb, const std::string& serial = "",
                        ElementReporting reporting = {});
// POSITION TO ELEMENT: checked only, the picker has no position to keep.
Reply PositionToElement(const Geometry& geometry, std::span<const std::uint8_t> cdb);
// The range of INITIALIZE ELEMENT STATUS WITH RANGE: INVALID ELEMENT ADDRESS
// when RANGE is set and no element lies at or after the starting address.
std::optional<Reply> CheckInitializeRange(const Geometry& geometry,
                                          std::span<const std::uint8_t> cdb);
Reply LogSense(const Counters& counters, std::span<const std::uint8_t> cdb);
Reply ReadBuffer(const Identity& identity, const Counters& counters,
                 std::span<const std::uint8_t> cdb);
// `pending` is the initiator's sense, if any (NO SENSE otherwise).
Reply RequestSense(const std::optional<scsi::FixedSense>& pending,
                   std::span<const std::uint8_t> cdb);

// MOVE MEDIUM is checked and carried out in two steps, so that the mechanism
// can take its time in between.
struct MovePlan {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
};
// The plan, or the CHECK CONDITION reply for a move that cannot be made:
// INVALID FIELD IN CDB (INVERT set), INVALID ELEMENT ADDRESS (a transport
// that is not a picker or 0, a source or destination that cannot hold a
// cartridge), MEDIUM SOURCE ELEMENT EMPTY, MEDIUM DESTINATION ELEMENT FULL.
std::variant<MovePlan, Reply> PlanMove(const Geometry& geometry, const Positions& positions,
                                       std::span<const std::uint8_t> cdb);
// Moves the cartridge; the plan must come from PlanMove on these positions.
void ApplyMove(const Geometry& geometry, const MovePlan& plan, Positions* positions);

// EXCHANGE MEDIUM: the source's cartridge to the first destination, the
// first destination's to the second (which may be the source). Refused as
// PlanMove refuses, and when the second destination is full and not the
// source.
struct ExchangePlan {
  std::uint16_t source = 0;
  std::uint16_t first = 0;
  std::uint16_t second = 0;
};
std::variant<ExchangePlan, Reply> PlanExchange(const Geometry& geometry, const Positions& positions,
                                               std::span<const std::uint8_t> cdb);
void ApplyExchange(const Geometry& geometry, const ExchangePlan& plan, Positions* positions);

}  // namespace tessera::changer_sim
