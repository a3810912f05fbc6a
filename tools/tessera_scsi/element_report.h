// Element status as storage administrators read it: READ ELEMENT STATUS
// answers parsed into elements, and the report printed in the familiar
// layout of changer tools:
//
//     Storage Changer 0:0:0:0:4 Drives, 20 Slots ( 2 Import/Export )
//   Medium Transport Element 0:Empty
//   Data Transfer Element 0:Full (Storage Element 3 Loaded):VolumeTag = LB0003L5
//   Data Transfer Element 1:Empty
//         Storage Element 1:Full :VolumeTag=LB0001L5
//         Storage Element 3:Empty
//         Storage Element 21 IMPORT/EXPORT:Empty
//
// Numbering: drives and pickers from 0, storage elements from 1 in address
// order, then the import/export elements after them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessera::tools {

struct ElementInfo {
  std::uint16_t address = 0;
  std::uint8_t type = 0;  // 1 picker, 2 storage, 3 import/export, 4 drive
  bool full = false;
  std::optional<std::uint16_t> source;
  std::string volume_tag;  // without the padding; empty when none was reported
  std::string identifier;  // the device identifier (DVCID), trimmed; empty when none
};

// The elements of a READ ELEMENT STATUS answer (as much of it as `data`
// holds). False when the answer is malformed.
bool ParseElementStatus(std::span<const std::uint8_t> data, std::vector<ElementInfo>* out);

// The element address assignment page in MODE SENSE(6) data.
struct ElementGeometry {
  std::uint16_t first[5] = {};  // by element type code 1..4
  std::uint16_t count[5] = {};
};
bool ParseElementAddressPage(std::span<const std::uint8_t> mode_data, ElementGeometry* out);

// Element numbers as the report shows them, by address.
class ElementNumbering {
 public:
  explicit ElementNumbering(const std::vector<ElementInfo>& elements);
  // "Storage Element 3", "Data Transfer Element 0", ...
  std::string Name(std::uint16_t address) const;
  std::optional<std::uint16_t> StorageAddress(unsigned number) const;  // from 1
  std::optional<std::uint16_t> DriveAddress(unsigned number) const;    // from 0

 private:
  std::map<std::uint16_t, std::string> names_;
  std::vector<std::uint16_t> storage_;  // storage, then import/export
  std::vector<std::uint16_t> drives_;
};

std::string FormatStatus(const std::string& changer_name, const std::vector<ElementInfo>& elements);

}  // namespace tessera::tools
