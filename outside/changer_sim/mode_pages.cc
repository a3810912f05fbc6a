// MODE SENSE(6) and MODE SELECT(6) over the changer's three mode pages.
#include <algorithm>
#include <variant>

#include "outside/changer_sim/commands.h"

namespace tessera::changer_sim {
namespace {

constexpr std::uint8_t kElementAddressPage = 0x1D;
constexpr std::uint8_t kTransportGeometryPage = 0x1E;
constexpr std::uint8_t kDeviceCapabilitiesPage = 0x1F;
constexpr std::uint8_t kAllPages = 0x3F;
constexpr std::uint8_t kBlockDescriptorLength = 8;

std::vector<std::uint8_t> Page(const Geometry& g, std::uint8_t code) {
  std::vector<std::uint8_t> p;
  switch (code) {
    case kElementAddressPage: {
      p.assign(20, 0);
      p[0] = code;
      p[1] = 18;
      const ElementRange* ranges[] = {&g.transport, &g.storage, &g.import_export, &g.data_transfer};
      for (int i = 0; i < 4; ++i) {
        scsi::PutBe16(&p[2 + 4 * i], ranges[i]->first);
        scsi::PutBe16(&p[4 + 4 * i], ranges[i]->count);
      }
      break;
    }
    case kTransportGeometryPage:
      // Two bytes per picker: no rotation, member 0 of its set.
      p.assign(2 + 2u * g.transport.count, 0);
      p[0] = code;
      p[1] = static_cast<std::uint8_t>(2 * g.transport.count);
      break;
    case kDeviceCapabilitiesPage:
      p.assign(20, 0);
      p[0] = code;
      p[1] = 18;
      p[2] = 0x0E;   // cartridges rest in drives, mail slots and slots, not on the picker
      p[4] = 0x00;   // nothing moves from a picker
      p[5] = 0x0E;   // from a slot to a drive, mail slot or slot
      p[6] = 0x0E;   // from a mail slot
      p[7] = 0x0E;   // from a drive
      p[12] = 0x00;  // exchanges: none with a picker
      p[13] = 0x0E;  // a slot's cartridge with a drive's, mail slot's or slot's
      p[14] = 0x0E;
      p[15] = 0x0E;
      break;
  }
  return p;
}

// Page control 1 (changeable values): the same shape with no bit set.
std::vector<std::uint8_t> Changeable(std::vector<std::uint8_t> page) {
  std::fill(page.begin() + 2, page.end(), 0);
  return page;
}

}  // namespace

namespace {

// The parameter data of MODE SENSE(6) or (10) for CDB bytes 1-3.
std::variant<std::vector<std::uint8_t>, Reply> ModeData(const Geometry& g,
                                                        std::span<const std::uint8_t> cdb,
                                                        bool ten) {
  const bool dbd = cdb[1] & 0x08;
  const std::uint8_t pc = cdb[2] >> 6;
  const std::uint8_t code = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  if (pc == 3) {
    return CheckCondition(scsi::kSenseSavingNotSupported, scsi::FieldPointer{true, 2, 7});
  }
  std::vector<std::uint8_t> codes;
  if (code == kAllPages) {
    if (subpage != 0 && subpage != 0xFF) return CdbError(3);
    codes = {kElementAddressPage, kTransportGeometryPage, kDeviceCapabilitiesPage};
  } else if (code == kElementAddressPage || code == kTransportGeometryPage ||
             code == kDeviceCapabilitiesPage) {
    if (subpage != 0) return CdbError(3);
    codes = {code};
  } else {
    return CdbError(2, 5);
  }
  const std::uint8_t bdl = dbd ? 0 : kBlockDescriptorLength;
  std::vector<std::uint8_t> d;
  if (ten) {
    d = {0, 0, 0, 0, 0, 0, 0, bdl};
  } else {
    d = {0, 0, 0, bdl};
  }
  d.resize(d.size() + bdl, 0);
  for (std::uint8_t c : codes) {
    std::vector<std::uint8_t> p = Page(g, c);
    if (pc == 1) p = Changeable(std::move(p));
    d.insert(d.end(), p.begin(), p.end());
  }
  if (ten) {
    scsi::PutBe16(&d[0], static_cast<std::uint32_t>(d.size() - 2));
  } else {
    d[0] = static_cast<std::uint8_t>(d.size() - 1);
  }
  return d;
}

}  // namespace

Reply ModeSense(const Geometry& g, std::span<const std::uint8_t> cdb) {
  auto data = ModeData(g, cdb, false);
  if (Reply* r = std::get_if<Reply>(&data)) return std::move(*r);
  return DataReply(std::move(std::get<std::vector<std::uint8_t>>(data)), cdb[4]);
}

Reply ModeSense10(const Geometry& g, std::span<const std::uint8_t> cdb) {
  if (cdb[1] & 0x10) return CdbError(1, 4);  // LLBAA: no block descriptors of that kind
  auto data = ModeData(g, cdb, true);
  if (Reply* r = std::get_if<Reply>(&data)) return std::move(*r);
  return DataReply(std::move(std::get<std::vector<std::uint8_t>>(data)), scsi::Be16(&cdb[7]));
}

Reply ModeSelect(const Geometry& g, std::span<const std::uint8_t> cdb,
                 std::span<const std::uint8_t> data) {
  if (cdb[1] & 0x01) return CdbError(1, 0);  // SP: nothing is saved
  const std::size_t length = cdb[4];
  if (length == 0) return Reply{};
  if (!(cdb[1] & 0x10)) return CdbError(1, 4);  // only the standard page format
  auto param_error = [](std::size_t byte, std::optional<std::uint8_t> bit = {}) {
    return CheckCondition(scsi::kSenseInvalidFieldInParameters,
                          scsi::FieldPointer{false, static_cast<std::uint16_t>(byte), bit});
  };
  if (data.size() < length) return CdbError(4);
  std::span<const std::uint8_t> list = data.first(length);
  if (list.size() < 4) return CheckCondition(scsi::kSenseParameterListLength);
  // Bytes 0 (mode data length) and 2 are reserved here; a medium type is not.
  if (list[1] != 0) return param_error(1);
  const std::size_t bdl = list[3];
  if (bdl != 0 && bdl != kBlockDescriptorLength) return param_error(3);
  if (4 + bdl > list.size()) return CheckCondition(scsi::kSenseParameterListLength);
  for (std::size_t i = 4; i < 4 + bdl; ++i) {
    if (list[i] != 0) return param_error(i);
  }
  std::size_t at = 4 + bdl;
  while (at < list.size()) {
    if (list.size() - at < 2) return CheckCondition(scsi::kSenseParameterListLength);
    const std::uint8_t code = list[at] & 0x3F;
    if (list[at] & 0x40) return param_error(at, 6);  // SPF: no subpages
    if (code != kElementAddressPage && code != kTransportGeometryPage &&
        code != kDeviceCapabilitiesPage) {
      return param_error(at);
    }
    std::vector<std::uint8_t> current = Page(g, code);
    if (list[at + 1] != current[1]) return param_error(at + 1);
    if (list.size() - at < current.size()) return CheckCondition(scsi::kSenseParameterListLength);
    // No field can be changed: every byte must be the current value.
    for (std::size_t i = 2; i < current.size(); ++i) {
      if (list[at + i] != current[i]) return param_error(at + i);
    }
    at += current.size();
  }
  return Reply{};
}

}  // namespace tessera::changer_sim
