// MOVE MEDIUM and EXCHANGE MEDIUM: checked first, carried out once the
// mechanism has moved; POSITION TO ELEMENT and the range of INITIALIZE
// ELEMENT STATUS WITH RANGE: checked.
#include "outside/changer_sim/commands.h"

namespace tessera::changer_sim {

// Decides on MOVE MEDIUM without changing anything; a MovePlan is for ApplyMove, a Reply is the
// refusal. Addresses are checked before occupancy, so a bad destination is reported even when the
// source is empty. The CDB must hold at least 11 bytes, since byte 10 is read.
std::variant<MovePlan, Reply> PlanMove(const Geometry& g, const Positions& positions,
                                       std::span<const std::uint8_t> cdb) {
  const std::uint16_t transport = scsi::Be16(&cdb[2]);
  const std::uint16_t source = scsi::Be16(&cdb[4]);
  const std::uint16_t destination = scsi::Be16(&cdb[6]);
  // The byte number is the CDB offset of the refused address field, passed on in the sense data: 2
  // transport, 4 source, 6 destination.
  auto bad_address = [](std::uint16_t byte) {
    return CheckCondition(scsi::kSenseInvalidElementAddress, scsi::FieldPointer{true, byte, {}});
  };
  if (cdb[10] & 0x01) return CdbError(10, 0);  // INVERT: the picker cannot turn a cartridge
  // Transport 0 asks for the default picker.
  if (transport != 0 && !g.transport.Contains(transport)) return bad_address(2);
  if (!g.Holds(source)) return bad_address(4);
  if (!g.Holds(destination)) return bad_address(6);
  if (positions.count(source) == 0) return CheckCondition(scsi::kSenseSourceEmpty);
  // A move onto itself also ends here: the source was just found full, so the same address is a
  // full destination.
  if (positions.count(destination) != 0) return CheckCondition(scsi::kSenseDestinationFull);
  return MovePlan{source, destination};
}

// Expects a plan from PlanMove that still holds. A source that is empty by now makes this do
// nothing, but the destination is not looked at again, and the assignment would replace a
// cartridge there.
void ApplyMove(const Geometry& g, const MovePlan& plan, Positions* positions) {
  auto it = positions->find(plan.source);
  if (it == positions->end()) return;
  Cartridge c = std::move(it->second);
  positions->erase(it);
  std::optional<ElementType> from = g.TypeOf(plan.source);
  // Only slots and mail slots are recorded as the source. A cartridge moved from slot 0x20 to
  // drive 0x01 and on to slot 0x21 still has source 0x20, because the drive does not overwrite it.
  if (from == ElementType::kStorage || from == ElementType::kImportExport) c.source = plan.source;
  (*positions)[plan.destination] = std::move(c);
}

// The cartridge in source goes to first, and the one in first goes to second. Second may equal
// source, which makes the exchange a plain swap.
std::variant<ExchangePlan, Reply> PlanExchange(const Geometry& g, const Positions& positions,
                                               std::span<const std::uint8_t> cdb) {
  const std::uint16_t transport = scsi::Be16(&cdb[2]);
  const ExchangePlan plan{scsi::Be16(&cdb[4]), scsi::Be16(&cdb[6]), scsi::Be16(&cdb[8])};
  auto bad_address = [](std::uint16_t byte) {
    return CheckCondition(scsi::kSenseInvalidElementAddress, scsi::FieldPointer{true, byte, {}});
  };
  // With both bits set, the error points at bit 0.
  if (cdb[10] & 0x03) return CdbError(10, (cdb[10] & 0x01) ? 0 : 1);  // INV1, INV2
  if (transport != 0 && !g.transport.Contains(transport)) return bad_address(2);
  if (!g.Holds(plan.source)) return bad_address(4);
  if (!g.Holds(plan.first) || plan.first == plan.source) return bad_address(6);
  if (!g.Holds(plan.second) || plan.second == plan.first) return bad_address(8);
  if (positions.count(plan.source) == 0 || positions.count(plan.first) == 0) {
    return CheckCondition(scsi::kSenseSourceEmpty);
  }
  // In a swap the second destination is the source, which is full now but will have been emptied
  // by then.
  if (plan.second != plan.source && positions.count(plan.second) != 0) {
    return CheckCondition(scsi::kSenseDestinationFull);
  }
  return plan;
}

// Both elements must be full, as PlanExchange checked, because operator[] would create a blank
// cartridge for an empty one. Both are taken out before either is put back; otherwise a swap such
// as 0x20, 0x01, 0x20 would overwrite one of them.
void ApplyExchange(const Geometry& g, const ExchangePlan& plan, Positions* positions) {
  Cartridge moved = (*positions)[plan.source];
  Cartridge second = (*positions)[plan.first];
  positions->erase(plan.source);
  positions->erase(plan.first);
  auto from = [&](std::uint16_t a, Cartridge* c) {
    std::optional<ElementType> t = g.TypeOf(a);
    if (t == ElementType::kStorage || t == ElementType::kImportExport) c->source = a;
  };
  from(plan.source, &moved);
  from(plan.first, &second);
  (*positions)[plan.first] = std::move(moved);
  (*positions)[plan.second] = std::move(second);
}

// Only checks the addresses; no position changes. The destination may be of any element type, full
// or empty.
Reply PositionToElement(const Geometry& g, std::span<const std::uint8_t> cdb) {
  const std::uint16_t transport = scsi::Be16(&cdb[2]);
  const std::uint16_t destination = scsi::Be16(&cdb[4]);
  if (cdb[8] & 0x01) return CdbError(8, 0);  // INVERT
  if (transport != 0 && !g.transport.Contains(transport)) {
    return CheckCondition(scsi::kSenseInvalidElementAddress, scsi::FieldPointer{true, 2, {}});
  }
  if (!g.TypeOf(destination)) {
    return CheckCondition(scsi::kSenseInvalidElementAddress, scsi::FieldPointer{true, 4, {}});
  }
  return Reply{};
}

// Returns nullopt when the command may go on. Without the range bit the start address is not read
// at all.
std::optional<Reply> CheckInitializeRange(const Geometry& g, std::span<const std::uint8_t> cdb) {
  if ((cdb[1] & 0x01) == 0) return std::nullopt;
  const std::uint16_t start = scsi::Be16(&cdb[2]);
  for (ElementType t : {ElementType::kTransport, ElementType::kStorage, ElementType::kImportExport,
                        ElementType::kDataTransfer}) {
    // One non-empty range ending past start is enough, so a start in a gap between two ranges is
    // accepted.
    if (g.Range(t).count > 0 && g.Range(t).end() > start) return std::nullopt;
  }
  return CheckCondition(scsi::kSenseInvalidElementAddress, scsi::FieldPointer{true, 2, {}});
}

}  // namespace tessera::changer_sim
