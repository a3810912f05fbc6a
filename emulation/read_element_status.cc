#include "emulation/read_element_status.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/command_handler.h"
#include "emulation/convert_error_to_sense.h"
#include "emulation/device_lookup.h"
#include "emulation/element_map_refresh.h"
#include "emulation/element_status_pieces.h"
#include "emulation/mail_slot_owners.h"
#include "emulation/virtual_elements.h"
#include "platform/sync.h"

namespace tessera::emulation {
namespace {

constexpr const char* kHandler = "ReadElementStatus";

// Reads the status of the physical elements of `wanted` (of the type of
// `cdb1`) in pieces, and appends the library's pages to `pages`.
PieceReading FetchElementStatus(const ParentLibrary& parent, std::uint8_t cdb1, std::uint8_t cdb6,
                                std::vector<std::uint16_t> wanted,
                                std::vector<ElementStatusPage>* pages) {
  const TesseraDeviceInfo& p = *parent.entry;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::vector<ElementStatusPiece> pieces =
      PlanPieces(p, cdb1 & 0x0F, wanted, DescriptorBytesEstimate(cdb1, cdb6));
  const Absl& a = parent.absl;
  TraceLog("*** LDN:%d Calling Raw SCSI Read Element Status for ABSL [ %d,%d,%d,%d ], %d pieces",
           p.DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun, static_cast<int>(pieces.size()));
  return ReadPieces(*parent.changer, a, p, cdb1, cdb6, pieces, pages);
}

// A descriptor the library reported, with the page it came in.
struct Found {
  // Both members point into the fetched pages, so a Found must not outlive them or be used after
  // they change.
  const ElementStatusPage* page = nullptr;
  std::span<const std::uint8_t> descriptor;
};

// The descriptors of `fetched` by address and element type, so that picking
// a virtual library's elements out of a large physical library's report is
// not a scan of the report per element. Where the library reported an
// address twice, the first report counts.
struct DescriptorIndex {
  struct Entry {
    std::uint8_t type;
    std::uint16_t address;
    Found found;
  };
  explicit DescriptorIndex(const std::vector<ElementStatusPage>& fetched) {
    std::size_t count = 0;
    for (const ElementStatusPage& page : fetched) count += page.count();
    entries.reserve(count);
    for (const ElementStatusPage& page : fetched) {
      for (std::size_t i = 0, n = page.count(); i < n; ++i) {
        const auto d = page.descriptor(i);
        entries.push_back({page.TypeCode, GetU16(d.data()), {&page, d}});
      }
    }
    // A library reports in address order, one page per run of a type,
    // more often than not: then there is nothing to sort.
    if (!std::is_sorted(entries.begin(), entries.end(), Before)) {
      std::stable_sort(entries.begin(), entries.end(), Before);
    }
  }
  static bool Before(const Entry& a, const Entry& b) {
    return a.address != b.address ? a.address < b.address : a.type < b.type;
  }
  // The descriptor of the physical element `address` of `type`; nothing
  // when the library did not report it.
  Found Find(std::uint8_t type, std::uint16_t address) const {
    const Entry key{type, address, {}};
    auto it = std::lower_bound(entries.begin(), entries.end(), key, Before);
    if (it == entries.end() || it->type != type || it->address != address) return {};
    return it->found;
  }
  std::vector<Entry> entries;
};

// Source addresses in VL's terms, or marked not valid.
void RewriteSources(const TesseraDeviceInfo& vl, const TesseraDeviceInfo& p,
                    std::vector<ElementStatusPage>* pages) {
  constexpr std::uint8_t kSourceValid = 0x80;
  for (ElementStatusPage& page : *pages) {
    for (std::size_t i = 0, n = page.count(); i < n; ++i) {
      std::uint8_t* d = page.descriptor(i).data();
      if ((d[9] & kSourceValid) == 0) continue;
      const auto source = VirtualAddressOf(vl, p, GetU16(d + 10));
      if (source) {
        PutU16(d + 10, *source);
      } else {
        d[9] &= static_cast<std::uint8_t>(~kSourceValid);
        PutU16(d + 10, 0);
      }
    }
  }
}

void TraceRequest(std::uint8_t type, std::uint16_t start, std::uint16_t count) {
  switch (type) {
    case kElementTypePicker:
      TraceLog("*** PICKER With StartingEA = %x, Number of Element = %d", start, count);
      break;
    case kElementTypeStorage:
      TraceLog("*** STORAGE With StartingEA = %x, Number of Element = %d", start, count);
      break;
    case kElementTypeImportExport:
      TraceLog("*** IMPORT-EXPORT With StartingEA = %x, Number of Element = %d", start, count);
      break;
    case kElementTypeDrive:
      TraceLog("*** DRIVE With StartingEA = %x, Number of Element = %d", start, count);
      break;
    default:
      break;
  }
}

}  // namespace

// Looks through the storage pages for the first descriptor at `physical`, copies it to the end of
// `answer` and then overwrites the address in the copy, leaving `cleaning` as it was. The result
// is 0 whether or not a descriptor was found, so a caller has to compare the page's count to tell.
std::uint32_t AppendCleaningSlotDescriptor(ElementStatusPage* answer,
                                           const std::vector<ElementStatusPage>& cleaning,
                                           std::uint16_t physical, std::uint16_t address) {
  TraceLog("*** Updating the Cleaning RES to the buffer. ");
  for (const ElementStatusPage& page : cleaning) {
    if (page.TypeCode != kElementTypeStorage) continue;
    for (std::size_t i = 0; i < page.count(); ++i) {
      const auto d = page.descriptor(i);
      if (GetU16(d.data()) != physical) continue;
      if (answer->DescriptorLength == 0) {
        answer->DescriptorLength = page.DescriptorLength;
        answer->Flags = page.Flags;
      }
      answer->Append(d);
      PutU16(answer->descriptor(answer->count() - 1).data(), address);
      return 0;
    }
  }
  return 0;
}

std::uint32_t ReadElementStatus(EmulatorState& state, PassThroughRequest& request) {
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, kHandler, &parent)) return 1;

  // The maps are read under the Lock: MODE SENSE rewrites them under it.
  platform::CriticalSectionLock lock(parent.run_time->Lock);
  EnsureElementMaps(state, parent);
  const TesseraDeviceInfo& p = *parent.entry;
  TesseraDeviceInfo vl;
  if (FindVirtualLibraryByParent(state, p.DeviceNumber, request.path_id(), request.target_id(),
                                 request.lun(), &vl) != 0) {
    ConvertErrorToSense(state, kHandler, Absl{}, true, request);
    request.set_scsi_status(kStatusCheckCondition);
    return 1;
  }

  const std::uint8_t* cdb = request.cdb();
  const std::uint8_t cdb1 = cdb[1];
  const std::uint8_t type = cdb1 & 0x0F;
  const std::uint16_t start = GetU16(cdb + 2);
  const std::uint16_t count = GetU16(cdb + 4);
  // CURDATA and DVCID go to the library as the host set them.
  const std::uint8_t cdb6 = cdb[6] & 0x03;
  const auto host = request.DataIn(GetU24(cdb + 7));
  TraceRequest(type, start, count);
  if (type > kElementTypeDrive) return Refuse(request, kHandler, InvalidFieldInCdbSense());

  const std::vector<VirtualElement> elements = VirtualElementsOf(vl, p, type);
  std::vector<VirtualElement> selected;
  selected.reserve(std::min<std::size_t>(elements.size(), count));
  bool any_at_or_after_start = false;
  for (const VirtualElement& e : elements) {
    if (e.VirtualAddress < start) continue;
    any_at_or_after_start = true;
    if (selected.size() < count) selected.push_back(e);
  }
  if (!any_at_or_after_start && count > 0) {
    return Refuse(request, kHandler, InvalidElementAddressSense());
  }

  std::vector<ElementStatusPage> pages;
  pages.reserve(4);  // one per element type
  if (!selected.empty()) {
    for (const VirtualElement& e : selected) {
      if (e.Type == kElementTypeDrive) {
        const DriveTranslation t = TranslateDrive(vl, p, e.VirtualAddress);
        TraceLog("*** Offset: %d, LDN: %d, Device DEA: %x, Parent DEA: %x ", t.Offset, t.Ldn,
                 vl.MapDea, p.MapDea);
        TraceLog("*** New DEA is %x", e.PhysicalAddress);
      } else if (e.Type == kElementTypeStorage && e.PhysicalAddress != e.VirtualAddress) {
        TraceLog("*** Request for cleaning tape slot RES. ");
      }
    }
    // The library is asked for the selected elements its map has (an element
    // it does not have, such as a drive missing from its drive list, it would
    // not report), by type and address range.
    std::vector<std::uint16_t> wanted;
    wanted.reserve(selected.size());
    for (const VirtualElement& e : selected) {
      if (InPhysicalMap(p, e.Type, e.PhysicalAddress)) wanted.push_back(e.PhysicalAddress);
    }
    std::vector<ElementStatusPage> fetched;
    PieceReading reading = FetchElementStatus(parent, cdb1, cdb6, std::move(wanted), &fetched);
    // What the library left out of answers for all types is asked once more
    // by its own type; an element still missing fails the command rather
    // than leave it out of a GOOD answer.
    std::optional<DescriptorIndex> found_index;
    for (int round = 0; reading.result == 0 && !reading.stalled; ++round) {
      found_index.emplace(fetched);
      std::array<std::vector<std::uint16_t>, kElementTypeDrive + 1> missing;
      bool any_missing = false;
      for (const VirtualElement& e : selected) {
        if (!InPhysicalMap(p, e.Type, e.PhysicalAddress)) continue;
        if (found_index->Find(e.Type, e.PhysicalAddress).page != nullptr) continue;
        missing[e.Type].push_back(e.PhysicalAddress);
        any_missing = true;
      }
      if (!any_missing) break;
      if (round > 0 || type != kElementTypeAll) {
        reading.stalled = true;
        break;
      }
      found_index.reset();
      for (std::uint8_t t = kElementTypePicker; t <= kElementTypeDrive && reading.result == 0; ++t) {
        if (missing[t].empty()) continue;
        TraceLog("*** %d elements of type %d missing from the library's answer",
                 static_cast<int>(missing[t].size()), t);
        const auto by_type = static_cast<std::uint8_t>((cdb1 & 0xF0) | t);
        const PieceReading again =
            FetchElementStatus(parent, by_type, cdb6, std::move(missing[t]), &fetched);
        reading.result = again.result;
        reading.stalled = again.stalled;
      }
    }
    if (reading.result != 0) {
      FinishRawCommand(state, request, kHandler, parent, reading.result);
      TraceReturned(kHandler, request, reading.result);
      return reading.result;
    }
    if (reading.stalled) {
      TraceLog("*** The library's element status is incomplete");
      return Refuse(request, kHandler, IncompleteElementStatusSense());
    }
    const DescriptorIndex& index = *found_index;
    for (const VirtualElement& e : selected) {
      const Found found = index.Find(e.Type, e.PhysicalAddress);
      if (found.page == nullptr) continue;
      // A page per run of one type, in the order of the addresses.
      if (pages.empty() || pages.back().TypeCode != e.Type) {
        ElementStatusPage page;
        page.TypeCode = e.Type;
        page.Flags = found.page->Flags;
        page.DescriptorLength = found.page->DescriptorLength;
        // Room for the rest of the selection: one allocation per page.
        page.Descriptors.reserve(std::size_t{page.DescriptorLength} *
                                 static_cast<std::size_t>(selected.data() + selected.size() - &e));
        pages.push_back(std::move(page));
      }
      ElementStatusPage& out = pages.back();
      out.Append(found.descriptor);
      PutU16(out.descriptor(out.count() - 1).data(), e.VirtualAddress);
    }
  }
  ApplyMailSlotOwners(state, parent, vl.DeviceNumber, &pages);
  RewriteSources(vl, p, &pages);

  const std::vector<std::uint8_t> answer = SerializeElementStatus(pages);
  const std::size_t n = std::min(answer.size(), host.size());
  std::copy_n(answer.begin(), n, host.begin());
  request.set_transferred(n);
  TraceReturned(kHandler, request, 0);
  return 0;
}

}  // namespace tessera::emulation
