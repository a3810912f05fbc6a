// READ ELEMENT STATUS: element status data for the elements of one type, or
// of all types, from a starting address on.
#include <algorithm>
#include <string>

#include "outside/changer_sim/commands.h"

namespace tessera::changer_sim {
namespace {

constexpr std::size_t kDescriptorBytes = 12;
// 32 characters of tag and 4 more bytes, which stay zero.
constexpr std::size_t kVolumeTagBytes = 36;

struct Element {
  std::uint16_t address;
  ElementType type;
};

// The elements of the wanted types at or above `start`, in address order.
std::vector<Element> Select(const Geometry& g, std::uint8_t type_code, std::uint16_t start) {
  std::vector<Element> out;
  for (ElementType t : {ElementType::kTransport, ElementType::kStorage, ElementType::kImportExport,
                        ElementType::kDataTransfer}) {
    // Type code 0 selects every type; the other codes are compared with the values of ElementType.
    if (type_code != 0 && type_code != static_cast<std::uint8_t>(t)) continue;
    const ElementRange& r = g.Range(t);
    // The counter has 32 bits because end() can be 0x10000, which a 16-bit counter would never
    // reach.
    for (std::uint32_t a = std::max<std::uint32_t>(r.first, start); a < r.end(); ++a) {
      out.push_back({static_cast<std::uint16_t>(a), t});
    }
  }
  // The ranges may lie in any order in the address space. Since they do not overlap, sorting
  // leaves the elements of each type in one unbroken run, which the report turns into pages.
  std::sort(out.begin(), out.end(),
            [](const Element& a, const Element& b) { return a.address < b.address; });
  return out;
}

constexpr std::size_t kIdentifierHeader = 4;
constexpr std::size_t kIdentifierBytes = 32;

// The length depends only on the type and the two flags, so it is uniform within a page. With both
// flags a slot takes 12 + 36 + 4 = 52 bytes and a drive 32 more, 84.
std::size_t DescriptorBytes(ElementType type, bool voltag, bool dvcid) {
  std::size_t n = kDescriptorBytes + (voltag ? kVolumeTagBytes : 0);
  if (dvcid) n += kIdentifierHeader + (type == ElementType::kDataTransfer ? kIdentifierBytes : 0);
  return n;
}

void AppendDescriptor(const Element& e, const Geometry& g, const Positions& positions, bool voltag,
                      bool dvcid, const std::string& serial, bool medium_type,
                      std::vector<std::uint8_t>* out) {
  std::size_t at = out->size();
  // New bytes are zero, so fields not set below read as 0. The pointer is taken after the resize,
  // which may move the buffer.
  out->resize(at + DescriptorBytes(e.type, voltag, dvcid), 0);
  std::uint8_t* d = out->data() + at;
  scsi::PutBe16(d, e.address);
  auto it = positions.find(e.address);
  const Cartridge* c = it == positions.end() ? nullptr : &it->second;
  // A full slot gives 0x09, an empty mail slot 0x38, and a mail slot with a cartridge that has no
  // source 0x3B.
  std::uint8_t flags = c ? 0x01 : 0x00;                     // FULL
  if (e.type != ElementType::kTransport) flags |= 0x08;     // ACCESS
  if (e.type == ElementType::kImportExport) flags |= 0x30;  // INENAB, EXENAB
  // IMPEXP: put in a mail slot by the operator, not by the transport.
  if (c && e.type == ElementType::kImportExport && !c->source) flags |= 0x02;
  d[2] = flags;
  if (c) {
    if (medium_type) d[9] = c->cleaning ? 0x02 : 0x01;
    if (c->source) {
      // Shares its byte with the medium type, hence the OR: a data cartridge with a known source
      // gives 0x81.
      d[9] |= 0x80;  // SVALID
      scsi::PutBe16(d + 10, *c->source);
    }
    if (voltag) {
      // A tag is padded with blanks to 32 characters; without a cartridge the whole field stays
      // zero.
      std::fill(d + 12, d + 12 + 32, ' ');
      std::copy_n(c->volume_tag.begin(), std::min<std::size_t>(32, c->volume_tag.size()), d + 12);
    }
  }
  if (dvcid && e.type == ElementType::kDataTransfer) {
    // The identifier follows the tag field only if tags were asked for, so it starts at byte 12 or
    // 48.
    std::uint8_t* id = d + kDescriptorBytes + (voltag ? kVolumeTagBytes : 0);
    id[0] = 0x02;  // ASCII
    id[1] = 0x00;  // vendor specific
    id[3] = kIdentifierBytes;
    // Drives are numbered from 1 by address: with the first at 0x100, the one at 0x101 ends in
    // "-DRIVE2".
    const std::string text =
        serial + "-DRIVE" + std::to_string(e.address - g.data_transfer.first + 1);
    std::fill(id + 4, id + 4 + kIdentifierBytes, ' ');
    std::copy_n(text.begin(), std::min(text.size(), kIdentifierBytes), id + 4);
  }
}

}  // namespace

// Checks the CDB first, then picks the elements and builds the full report in memory. The CDB must
// have at least 10 bytes, as the allocation length ends at index 9.
Reply ReadElementStatus(const Geometry& g, const Positions& positions,
                        std::span<const std::uint8_t> cdb, const std::string& serial,
                        ElementReporting reporting) {
  const bool voltag = cdb[1] & 0x10;
  if (voltag && !reporting.volume_tags) return CdbError(1, 4);
  const std::uint8_t type_code = cdb[1] & 0x0F;
  const std::uint16_t start = scsi::Be16(&cdb[2]);
  const std::uint16_t count = scsi::Be16(&cdb[4]);
  const std::uint32_t alloc = scsi::Be24(&cdb[7]);
  if (type_code > 4) return CdbError(1, 3);
  // Bits 0 and 1 of this byte are accepted, but only bit 0 changes the report.
  if (cdb[6] & 0xFC) return CdbError(6);
  const bool dvcid = cdb[6] & 0x01;

  std::vector<Element> selected = Select(g, type_code, start);
  // With a count of 0 an empty selection is no error and yields just the 8-byte header.
  if (selected.empty() && count > 0) {
    return CheckCondition(scsi::kSenseInvalidElementAddress, scsi::FieldPointer{true, 2, {}});
  }
  // The list is sorted, so the lowest addresses are kept.
  if (selected.size() > count) selected.resize(count);

  std::vector<std::uint8_t> d(8, 0);
  for (std::size_t i = 0; i < selected.size();) {
    const std::size_t descriptor = DescriptorBytes(selected[i].type, voltag, dvcid);
    // One element status page per run of elements of one type.
    std::size_t j = i;
    while (j < selected.size() && selected[j].type == selected[i].type) ++j;
    // An index, not a pointer, because the buffer may move as descriptors are added.
    std::size_t page = d.size();
    d.resize(page + 8, 0);
    d[page] = static_cast<std::uint8_t>(selected[i].type);
    d[page + 1] = voltag ? 0x80 : 0x00;  // PVOLTAG
    scsi::PutBe16(&d[page + 2], static_cast<std::uint32_t>(descriptor));
    // Counts the descriptors without the page header: 4 slots with tags give 4 * 48 = 192.
    scsi::PutBe24(&d[page + 5], static_cast<std::uint32_t>((j - i) * descriptor));
    for (std::size_t k = i; k < j; ++k) {
      AppendDescriptor(selected[k], g, positions, voltag, dvcid, serial, reporting.medium_types,
                       &d);
    }
    i = j;
  }
  if (!selected.empty()) scsi::PutBe16(&d[0], selected.front().address);
  scsi::PutBe16(&d[2], static_cast<std::uint32_t>(selected.size()));
  // The counts describe the whole report, whatever part of it fits.
  scsi::PutBe24(&d[5], static_cast<std::uint32_t>(d.size() - 8));
  return DataReply(std::move(d), alloc);
}

}  // namespace tessera::changer_sim
