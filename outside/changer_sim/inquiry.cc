// INQUIRY: standard data and the vital product data pages.
#include <algorithm>
#include <string>

#include "outside/changer_sim/commands.h"

namespace tessera::changer_sim {
namespace {

constexpr std::uint8_t kMediumChanger = 0x08;

// Cuts text that is too long and fills short text with blanks: "SIMLIB" at width 8 gets two.
void PutPadded(std::vector<std::uint8_t>* out, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out->push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ');
  }
}

std::vector<std::uint8_t> StandardData(const Identity& id) {
  // 31 is the number of bytes after the fifth; with 8 + 16 + 4 bytes of text the reply has 36.
  std::vector<std::uint8_t> d = {kMediumChanger, 0x00, 0x05 /* SPC-3 */, 0x02, 31, 0, 0, 0};
  PutPadded(&d, id.vendor, 8);
  PutPadded(&d, id.product, 16);
  PutPadded(&d, id.revision, 4);
  return d;
}

// The length field leaves out the four header bytes: serial T-1 gives length 3 in a reply of seven
// bytes.
std::vector<std::uint8_t> VpdPage(std::uint8_t code, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> d = {kMediumChanger, code, 0, 0};
  scsi::PutBe16(&d[2], static_cast<std::uint32_t>(body.size()));
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

}  // namespace

Reply Inquiry(const Identity& id, const Counters& counters, std::span<const std::uint8_t> cdb) {
  if (cdb[1] & 0x02) return CdbError(1, 1);  // CMDDT is obsolete
  const bool evpd = cdb[1] & 0x01;
  const std::uint8_t page = cdb[2];
  const std::uint32_t alloc = scsi::Be16(&cdb[3]);
  if (!evpd) {
    // A page code is valid only together with the EVPD bit.
    if (page != 0) return CdbError(2);
    return DataReply(StandardData(id), alloc);
  }
  std::vector<std::uint8_t> body;
  switch (page) {
    case 0x00:
      // The list of supported pages; keep it in step with the cases of this switch.
      body = {0x00, 0x80, 0x83, 0xCC};
      break;
    case 0x80:
      body.assign(id.serial.begin(), id.serial.end());
      break;
    case 0x83: {
      // One designator: T10 vendor identification (ASCII), vendor, product
      // and serial number, associated with the logical unit.
      std::vector<std::uint8_t> value;
      PutPadded(&value, id.vendor, 8);
      PutPadded(&value, id.product, 16);
      value.insert(value.end(), id.serial.begin(), id.serial.end());
      // The length has one byte, which is enough: 8 + 16 plus a serial of at most 30 makes 54.
      body = {0x02, 0x01, 0x00, static_cast<std::uint8_t>(value.size())};
      body.insert(body.end(), value.begin(), value.end());
      break;
    }
    case 0xCC:
      // Two big-endian counters, then the revision in 16 characters: 24 bytes in all.
      body.resize(8);
      scsi::PutBe32(&body[0], counters.moves);
      scsi::PutBe32(&body[4], counters.failed_moves);
      PutPadded(&body, id.revision, 16);
      break;
    default:
      return CdbError(2);
  }
  return DataReply(VpdPage(page, std::move(body)), alloc);
}

// Looks at nothing but the allocation length, so a request for a vital product data page gets
// these same 36 bytes.
Reply InquiryNoUnit(std::span<const std::uint8_t> cdb) {
  // Peripheral qualifier 3, device type 0x1F: no logical unit here.
  std::vector<std::uint8_t> d(36, 0);
  d[0] = 0x7F;
  d[2] = 0x05;
  d[3] = 0x02;
  d[4] = 31;
  return DataReply(std::move(d), scsi::Be16(&cdb[3]));
}

}  // namespace tessera::changer_sim
