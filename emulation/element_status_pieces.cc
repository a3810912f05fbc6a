#include "emulation/element_status_pieces.h"

#include <algorithm>
#include <array>

#include "emulation/command_handler.h"
#include "emulation/virtual_elements.h"

namespace tessera::emulation {
namespace {

// Room in an allocation beside the descriptors: the header and a page
// header for each element type.
constexpr std::size_t kPieceOverhead = kElementStatusHeaderSize + 4 * kElementPageHeaderSize;

struct MapRange {
  std::uint8_t type;
  std::uint32_t first;
  std::uint32_t count;
};

// P's element ranges; drives as many as the library or the configuration
// names, whichever is more, so that no piece asks for too few.
std::array<MapRange, 4> RangesOf(const TesseraDeviceInfo& p, bool configured_drives) {
  const std::uint32_t drives =
      configured_drives ? std::max<std::uint32_t>(p.MapDrives, p.NumberOfDrives) : p.MapDrives;
  return {MapRange{kElementTypePicker, p.MapPea, p.MapPickers},
          MapRange{kElementTypeStorage, p.MapStartingSea, p.MapSlots},
          MapRange{kElementTypeImportExport, p.MapIea, p.MapIeElements},
          MapRange{kElementTypeDrive, p.MapDea, drives}};
}

std::size_t AllocationFor(std::uint32_t count, std::size_t bytes_per_element) {
  return std::min(kMaxPieceBytes, kPieceOverhead + std::size_t{count} * bytes_per_element);
}

}  // namespace

std::uint32_t MapElementsBetween(const TesseraDeviceInfo& p, std::uint8_t type,
                                 std::uint32_t first, std::uint32_t last) {
  std::uint32_t n = 0;
  for (const MapRange& r : RangesOf(p, true)) {
    if ((type != kElementTypeAll && r.type != type) || r.count == 0) continue;
    const std::uint32_t lo = std::max(first, r.first);
    const std::uint32_t hi = std::min(last, r.first + r.count - 1);
    if (lo <= hi) n += hi - lo + 1;
  }
  return n;
}

bool InPhysicalMap(const TesseraDeviceInfo& p, std::uint8_t type, std::uint16_t address) {
  for (const MapRange& r : RangesOf(p, false)) {
    if (r.type == type && address >= r.first && address < r.first + r.count) return true;
  }
  return false;
}

std::size_t DescriptorBytesEstimate(std::uint8_t cdb1, std::uint8_t cdb6) {
  constexpr std::size_t kVolumeTags = 2 * 36;  // primary and alternate
  constexpr std::size_t kIdentifier = 4 + 64;  // its header and a long identifier
  return kMinDescriptorLength + ((cdb1 & 0x10) ? kVolumeTags : 0) +
         ((cdb6 & 0x01) ? kIdentifier : 0);
}

std::vector<ElementStatusPiece> PlanPieces(const TesseraDeviceInfo& p, std::uint8_t type,
                                           std::span<const std::uint16_t> addresses,
                                           std::size_t bytes_per_element) {
  std::vector<ElementStatusPiece> pieces;
  std::uint32_t wanted = 0;  // of the last piece
  for (const std::uint16_t a : addresses) {
    if (!pieces.empty()) {
      ElementStatusPiece& piece = pieces.back();
      const std::uint32_t gap =
          a > piece.last + 1u ? MapElementsBetween(p, type, piece.last + 1u, a - 1u) : 0;
      const std::uint32_t count =
          std::max(MapElementsBetween(p, type, piece.start, a), wanted + 1);
      if (gap <= kMergeGap && count <= 0xFFFF &&
          kPieceOverhead + std::size_t{count} * bytes_per_element <= kMaxPieceBytes) {
        piece.last = a;
        piece.count = static_cast<std::uint16_t>(count);
        ++wanted;
        continue;
      }
    }
    const std::uint32_t count = std::max<std::uint32_t>(MapElementsBetween(p, type, a, a), 1);
    pieces.push_back({a, static_cast<std::uint16_t>(count), a});
    wanted = 1;
  }
  return pieces;
}

PieceReading ReadPieces(PhysicalChanger& changer, const Absl& absl, const TesseraDeviceInfo& p,
                        std::uint8_t cdb1, std::uint8_t cdb6,
                        std::span<const ElementStatusPiece> pieces,
                        std::vector<ElementStatusPage>* pages) {
  PieceReading reading;
  const std::uint8_t type = cdb1 & 0x0F;
  std::size_t per_element = DescriptorBytesEstimate(cdb1, cdb6);
  std::vector<std::uint8_t> answer;
  for (const ElementStatusPiece& piece : pieces) {
    std::uint32_t next = piece.start;
    std::uint32_t count = piece.count;
    for (;;) {
      answer.assign(AllocationFor(count, per_element), 0);
      ++reading.commands;
      reading.result = changer.ReadElementStatus(absl, cdb1, cdb6, static_cast<std::uint16_t>(next),
                                                 static_cast<std::uint16_t>(count), answer);
      if (reading.result != 0) return reading;
      std::vector<ElementStatusPage> got = ParseElementStatus(answer);
      bool any = false;
      std::uint32_t highest = 0;
      std::size_t longest = 0;
      for (const ElementStatusPage& page : got) {
        longest = std::max<std::size_t>(longest, page.DescriptorLength);
        for (std::size_t i = 0, n = page.count(); i < n; ++i) {
          highest = std::max<std::uint32_t>(highest, GetU16(page.descriptor(i).data()));
          any = true;
        }
      }
      for (ElementStatusPage& page : got) pages->push_back(std::move(page));
      // The header counts the whole report, whatever of it fitted.
      if (ElementStatusReportSize(answer) <= answer.size()) break;
      // Descriptors longer than allowed for: the rest is asked with room
      // for them.
      const bool room_was_short = longest > per_element;
      per_element = std::max(per_element, longest);
      if (!any && room_was_short && answer.size() < kMaxPieceBytes) continue;
      // Nothing whole came, or nothing from where it was asked: no way on.
      if (!any || highest < next) {
        reading.stalled = true;
        return reading;
      }
      if (highest >= piece.last) break;
      next = highest + 1;
      count = std::clamp<std::uint32_t>(MapElementsBetween(p, type, next, piece.last), 1, 0xFFFF);
    }
  }
  return reading;
}

}  // namespace tessera::emulation
