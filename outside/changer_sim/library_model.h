// What a simulated library is made of: its identity, the element geometry
// (count and first address of each element type) and which cartridge sits
// in which element.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessera::changer_sim {

// Element type codes of the medium changer command set.
enum class ElementType : std::uint8_t {
  kTransport = 1,
  kStorage = 2,
  kImportExport = 3,
  kDataTransfer = 4,
};

const char* ElementTypeName(ElementType type);

struct ElementRange {
  std::uint16_t first = 0;
  std::uint16_t count = 0;
  bool Contains(std::uint32_t address) const {
    return count > 0 && address >= first && address < std::uint32_t{first} + count;
  }
  std::uint32_t end() const { return std::uint32_t{first} + count; }  // one past the last
};

struct Geometry {
  ElementRange transport;
  ElementRange storage;
  ElementRange import_export;
  ElementRange data_transfer;

  const ElementRange& Range(ElementType type) const;
  std::optional<ElementType> TypeOf(std::uint32_t address) const;
  // Whether a cartridge may rest in the element (every type but the picker).
  bool Holds(std::uint32_t address) const;
};

struct Identity {
  std::string vendor;    // up to 8 characters
  std::string product;   // up to 16
  std::string revision;  // up to 4
  std::string serial;    // up to 30; letters, digits, '.', '_' and '-'
};

struct Cartridge {
  std::string volume_tag;
  bool cleaning = false;
  // The storage or import/export element it was last moved out of.
  std::optional<std::uint16_t> source;
  friend bool operator==(const Cartridge&, const Cartridge&) = default;
};

// Full elements by address; an element not listed is empty.
using Positions = std::map<std::uint16_t, Cartridge>;

// Counters kept across restarts (moves) or since start (the rest).
struct Counters {
  std::uint32_t moves = 0;
  std::uint32_t failed_moves = 0;
};

// The cartridges as a sorted list of "tag" / "tag (cleaning)", for checking
// that two positions hold the same cartridges.
std::vector<std::string> CartridgeInventory(const Positions& positions);

}  // namespace tessera::changer_sim
