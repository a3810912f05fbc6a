/*
 * Lookups over the element geometry and the cartridge list: an address is matched against the
 * range of each element type, and the other address question is answered from that match.
 */
#include "outside/changer_sim/library_model.h"

#include <algorithm>

namespace tessera::changer_sim {

const char* ElementTypeName(ElementType type) {
  switch (type) {
    case ElementType::kTransport:
      return "medium transport";
    case ElementType::kStorage:
      return "storage";
    case ElementType::kImportExport:
      return "import/export";
    case ElementType::kDataTransfer:
      return "data transfer";
  }
  return "unknown";
}

const ElementRange& Geometry::Range(ElementType type) const {
  switch (type) {
    case ElementType::kTransport:
      return transport;
    case ElementType::kStorage:
      return storage;
    case ElementType::kImportExport:
      return import_export;
    case ElementType::kDataTransfer:
      // Shares the final return, so every path yields a valid reference.
      break;
  }
  return data_transfer;
}

std::optional<ElementType> Geometry::TypeOf(std::uint32_t address) const {
  // If ranges overlapped, the first type in this order would win.
  for (ElementType t : {ElementType::kTransport, ElementType::kStorage, ElementType::kImportExport,
                        ElementType::kDataTransfer}) {
    if (Range(t).Contains(address)) return t;
  }
  return std::nullopt;
}

bool Geometry::Holds(std::uint32_t address) const {
  std::optional<ElementType> t = TypeOf(address);
  return t && *t != ElementType::kTransport;
}

std::vector<std::string> CartridgeInventory(const Positions& positions) {
  std::vector<std::string> out;
  for (const auto& [address, c] : positions) {
    out.push_back(c.volume_tag + (c.cleaning ? " (cleaning)" : ""));
  }
  // Positions run by address; sorting by tag makes the result independent of where cartridges sit,
  // and duplicates stay.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessera::changer_sim
