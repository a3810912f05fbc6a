/*
 * Turns the raw answers of a medium changer into elements and addresses, and prints them as a
 * status report. The list filled by ParseElementStatus feeds both ElementNumbering and
 * FormatStatus, and both take it by type and ascending address, so a number in the report leads
 * back to the same element. ElementNumbering copies names and addresses when it is built, so a new
 * list needs a new numbering.
 */
#include "tools/tessera_scsi/element_report.h"

#include <algorithm>
#include <sstream>

#include "raw_scsi/scsi_codes.h"

namespace tessera::tools {
namespace {

// The pointers lead into `elements`, so the result is usable only while that vector lives and is
// not changed in size.
std::vector<const ElementInfo*> OfType(const std::vector<ElementInfo>& elements, std::uint8_t t) {
  std::vector<const ElementInfo*> out;
  for (const ElementInfo& e : elements) {
    if (e.type == t) out.push_back(&e);
  }
  std::sort(out.begin(), out.end(),
            [](const ElementInfo* a, const ElementInfo* b) { return a->address < b->address; });
  return out;
}

}  // namespace

bool ParseElementStatus(std::span<const std::uint8_t> d, std::vector<ElementInfo>* out) {
  out->clear();
  if (d.size() < 8) return false;
  // The header's byte count leaves out the 8 header bytes and may exceed what was fetched, so the
  // nearer of the two ends stops the walk.
  std::size_t end = std::min<std::size_t>(d.size(), 8 + scsi::Be24(&d[5]));
  std::size_t at = 8;
  while (at + 8 <= end) {
    const std::uint8_t type = d[at] & 0x0F;
    const bool pvoltag = d[at + 1] & 0x80;
    const bool avoltag = d[at + 1] & 0x40;
    const std::size_t length = scsi::Be16(&d[at + 2]);
    // The device identifier follows the volume tags, when the page has one.
    const std::size_t identifier_at = 12 + (pvoltag ? 36 : 0) + (avoltag ? 36 : 0);
    const std::size_t bytes = scsi::Be24(&d[at + 5]);
    // A descriptor under 12 bytes lacks fields read below, and a length of 0 would keep the inner
    // loop from advancing. With a volume tag the least is 12 + 36 = 48. Elements of earlier pages
    // stay in *out when this fails.
    if (length < 12 || (pvoltag && length < 48)) return false;
    std::size_t page_end = std::min(end, at + 8 + bytes);
    // A descriptor cut off by the end is dropped: 120 bytes of 52-byte descriptors give two
    // elements and leave 16 bytes unread.
    for (std::size_t p = at + 8; p + length <= page_end; p += length) {
      ElementInfo e;
      e.address = scsi::Be16(&d[p]);
      e.type = type;
      e.full = d[p + 2] & 0x01;
      if (d[p + 9] & 0x80) e.source = scsi::Be16(&d[p + 10]);
      if (pvoltag && e.full) {
        std::string tag(d.begin() + static_cast<std::ptrdiff_t>(p + 12),
                        d.begin() + static_cast<std::ptrdiff_t>(p + 44));
        // The length 2 keeps the NUL in the set of padding characters. For a tag of padding alone,
        // npos + 1 wraps to 0 and the whole string goes.
        tag.erase(tag.find_last_not_of(std::string(" \0", 2)) + 1);
        e.volume_tag = tag;
      }
      if (identifier_at + 4 <= length) {
        // The length byte of the identifier is cut to what the descriptor still holds after the
        // 4-byte identifier header.
        const std::size_t n = std::min<std::size_t>(d[p + identifier_at + 3],
                                                    length - identifier_at - 4);
        const auto begin = d.begin() + static_cast<std::ptrdiff_t>(p + identifier_at + 4);
        std::string id(begin, begin + static_cast<std::ptrdiff_t>(n));
        const std::string blank(" \0", 2);
        id.erase(id.find_last_not_of(blank) + 1);
        // An empty string gives npos here, which the min turns into 0.
        id.erase(0, std::min(id.size(), id.find_first_not_of(blank)));
        e.identifier = id;
      }
      out->push_back(e);
    }
    at += 8 + bytes;
  }
  return true;
}

bool ParseElementAddressPage(std::span<const std::uint8_t> m, ElementGeometry* out) {
  if (m.size() < 4) return false;
  // Byte 3 is the length of the block descriptors between the 4-byte header and the page. With 8
  // there, the page starts at 12 and the data must reach 30 bytes: 2 of page header, then 4 for
  // each of four types.
  std::size_t page = 4 + std::size_t{m[3]};
  if (m.size() < page + 18 || (m[page] & 0x3F) != 0x1D) return false;
  for (int t = 1; t <= 4; ++t) {
    out->first[t] = scsi::Be16(&m[page + 2 + 4 * (t - 1)]);
    out->count[t] = scsi::Be16(&m[page + 4 + 4 * (t - 1)]);
  }
  return true;
}

ElementNumbering::ElementNumbering(const std::vector<ElementInfo>& elements) {
  unsigned n = 0;
  for (const ElementInfo* e : OfType(elements, 1)) {
    names_[e->address] = "Medium Transport Element " + std::to_string(n++);
  }
  n = 0;
  for (const ElementInfo* e : OfType(elements, 4)) {
    names_[e->address] = "Data Transfer Element " + std::to_string(n++);
    drives_.push_back(e->address);
  }
  n = 1;
  // The counter runs on from storage to import/export: after 20 storage elements the first
  // import/export element is 21, even if its address is lower.
  for (std::uint8_t t : {std::uint8_t{2}, std::uint8_t{3}}) {
    for (const ElementInfo* e : OfType(elements, t)) {
      names_[e->address] = "Storage Element " + std::to_string(n++);
      storage_.push_back(e->address);
    }
  }
}

std::string ElementNumbering::Name(std::uint16_t address) const {
  auto it = names_.find(address);
  if (it != names_.end()) return it->second;
  char buf[32];
  std::snprintf(buf, sizeof buf, "Element 0x%04x", address);
  return buf;
}

std::optional<std::uint16_t> ElementNumbering::StorageAddress(unsigned number) const {
  // Zero has to be refused first, as number - 1 would wrap around.
  if (number == 0 || number > storage_.size()) return std::nullopt;
  return storage_[number - 1];
}

std::optional<std::uint16_t> ElementNumbering::DriveAddress(unsigned number) const {
  if (number >= drives_.size()) return std::nullopt;
  return drives_[number];
}

std::string FormatStatus(const std::string& changer_name,
                         const std::vector<ElementInfo>& elements) {
  ElementNumbering numbers(elements);
  auto drives = OfType(elements, 4);
  auto slots = OfType(elements, 2);
  auto mail = OfType(elements, 3);
  std::ostringstream out;
  out << "  Storage Changer " << changer_name << ":" << drives.size() << " Drives, "
      << slots.size() + mail.size() << " Slots ( " << mail.size() << " Import/Export )\n";
  for (const ElementInfo* e : OfType(elements, 1)) {
    out << numbers.Name(e->address) << ":" << (e->full ? "Full" : "Empty");
    if (e->full && !e->volume_tag.empty()) out << ":VolumeTag=" << e->volume_tag;
    out << "\n";
  }
  for (const ElementInfo* e : drives) {
    out << numbers.Name(e->address) << ":";
    if (!e->full) {
      out << "Empty\n";
      continue;
    }
    out << "Full (";
    if (e->source) {
      out << numbers.Name(*e->source) << " Loaded)";
    } else {
      out << "Unknown Storage Element Loaded)";
    }
    if (!e->volume_tag.empty()) out << ":VolumeTag = " << e->volume_tag;
    out << "\n";
  }
  for (const auto* list : {&slots, &mail}) {
    for (const ElementInfo* e : *list) {
      out << "      " << numbers.Name(e->address) << (e->type == 3 ? " IMPORT/EXPORT" : "") << ":"
          << (e->full ? "Full " : "Empty");
      if (e->full && !e->volume_tag.empty()) out << ":VolumeTag=" << e->volume_tag;
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace tessera::tools
