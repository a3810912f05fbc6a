// MOVE MEDIUM: checked first, carried out once the mechanism has moved.
#include "outside/changer_sim/commands.h"

namespace tessera::changer_sim {

std::variant<MovePlan, Reply> PlanMove(const Geometry& g, const Positions& positions,
                                       std::span<const std::uint8_t> cdb) {
  const std::uint16_t transport = scsi::Be16(&cdb[2]);
  const std::uint16_t source = scsi::Be16(&cdb[4]);
  const std::uint16_t destination = scsi::Be16(&cdb[6]);
  auto bad_address = [](std::uint16_t byte) {
    return CheckCondition(scsi::kSenseInvalidElementAddress, scsi::FieldPointer{true, byte, {}});
  };
  if (cdb[10] & 0x01) return CdbError(10, 0);  // INVERT: the picker cannot turn a cartridge
  // Transport 0 asks for the default picker.
  if (transport != 0 && !g.transport.Contains(transport)) return bad_address(2);
  if (!g.Holds(source)) return bad_address(4);
  if (!g.Holds(destination)) return bad_address(6);
  if (positions.count(source) == 0) return CheckCondition(scsi::kSenseSourceEmpty);
  if (positions.count(destination) != 0) return CheckCondition(scsi::kSenseDestinationFull);
  return MovePlan{source, destination};
}

void ApplyMove(const Geometry& g, const MovePlan& plan, Positions* positions) {
  auto it = positions->find(plan.source);
  if (it == positions->end()) return;
  Cartridge c = std::move(it->second);
  positions->erase(it);
  std::optional<ElementType> from = g.TypeOf(plan.source);
  if (from == ElementType::kStorage || from == ElementType::kImportExport) c.source = plan.source;
  (*positions)[plan.destination] = std::move(c);
}

}  // namespace tessera::changer_sim
