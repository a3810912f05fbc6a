#include "emulation/read_element_status.h"

#include <algorithm>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/command_handler.h"
#include "emulation/convert_error_to_sense.h"
#include "emulation/device_lookup.h"
#include "emulation/virtual_elements.h"
#include "platform/sync.h"

namespace tessera::emulation {
namespace {

constexpr const char* kHandler = "ReadElementStatus";

// Room asked for per element on the first try; a report that needs more is
// asked for again whole, up to kMaxFetch bytes.
constexpr std::size_t kBytesPerElement = 256;
constexpr std::size_t kMaxFetch = 1 << 20;

// Elements of one type whose physical addresses follow their virtual ones at
// a fixed distance: one physical command.
struct Run {
  std::uint8_t Type = 0;
  std::uint16_t VirtualAddress = 0;
  std::uint16_t PhysicalAddress = 0;
  std::uint16_t Count = 0;
  bool CleaningStandIn = false;
};

std::vector<Run> MakeRuns(const std::vector<VirtualElement>& selected, const TesseraDeviceInfo& p) {
  std::vector<Run> runs;
  for (const VirtualElement& e : selected) {
    const bool stand_in = e.Type == kElementTypeStorage && e.PhysicalAddress != e.VirtualAddress;
    if (!runs.empty()) {
      Run& r = runs.back();
      const bool extends = r.Type == e.Type && e.Type != kElementTypeDrive && !stand_in &&
                           !r.CleaningStandIn && r.Count < 0xFFFF &&
                           e.VirtualAddress == r.VirtualAddress + r.Count &&
                           e.PhysicalAddress == r.PhysicalAddress + r.Count;
      if (extends) {
        ++r.Count;
        continue;
      }
    }
    runs.push_back(
        {e.Type, e.VirtualAddress, e.PhysicalAddress, 1,
         stand_in && HasCleaningSlot(p) && e.PhysicalAddress == PhysicalCleaningSlot(p)});
  }
  return runs;
}

// Reads the status of `count` elements from `start` into *pages; the raw
// result.
std::uint32_t FetchElementStatus(const ParentLibrary& parent, std::uint8_t cdb1,
                                 std::uint16_t start, std::uint16_t count,
                                 std::vector<ElementStatusPage>* pages) {
  std::size_t allocation = std::min(kMaxFetch, kElementStatusHeaderSize + kElementPageHeaderSize +
                                                   std::size_t{count} * kBytesPerElement);
  for (int attempt = 0;; ++attempt) {
    std::vector<std::uint8_t> answer(allocation, 0);
    const Absl& a = parent.absl;
    TraceLog("*** LDN:%d Calling Raw SCSI Read Element Status for ABSL [ %d,%d,%d,%d ]",
             parent.entry->DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun);
    const std::uint32_t result = parent.changer->ReadElementStatus(a, cdb1, start, count, answer);
    if (result != 0) return result;
    const std::size_t needed = ElementStatusReportSize(answer);
    if (needed <= allocation || allocation == kMaxFetch || attempt > 0) {
      *pages = ParseElementStatus(answer);
      return 0;
    }
    allocation = std::min(needed, kMaxFetch);
  }
}

ElementStatusPage* PageFor(std::vector<ElementStatusPage>* pages, std::uint8_t type,
                           const ElementStatusPage& model) {
  for (ElementStatusPage& page : *pages) {
    if (page.TypeCode == type) return &page;
  }
  ElementStatusPage page;
  page.TypeCode = type;
  page.Flags = model.Flags;
  page.DescriptorLength = model.DescriptorLength;
  pages->push_back(std::move(page));
  return &pages->back();
}

// Moves the descriptors of `run` from a physical answer into the virtual
// answer, each at its virtual address.
void TakeRun(const Run& run, const std::vector<ElementStatusPage>& fetched,
             std::vector<ElementStatusPage>* pages) {
  for (const ElementStatusPage& page : fetched) {
    if (page.TypeCode != run.Type) continue;
    for (std::size_t i = 0; i < page.count(); ++i) {
      const auto d = page.descriptor(i);
      const std::uint32_t address = GetU16(d.data());
      if (address < run.PhysicalAddress ||
          address >= std::uint32_t{run.PhysicalAddress} + run.Count)
        continue;
      ElementStatusPage* out = PageFor(pages, run.Type, page);
      out->Append(d);
      PutU16(out->descriptor(out->count() - 1).data(),
             static_cast<std::uint16_t>(run.VirtualAddress + (address - run.PhysicalAddress)));
    }
  }
}

// Source addresses in VL's terms, or marked not valid.
void RewriteSources(const TesseraDeviceInfo& vl, const TesseraDeviceInfo& p,
                    std::vector<ElementStatusPage>* pages) {
  constexpr std::uint8_t kSourceValid = 0x80;
  for (ElementStatusPage& page : *pages) {
    for (std::size_t i = 0; i < page.count(); ++i) {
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

std::uint32_t Refuse(PassThroughRequest& request, const FixedSense& sense) {
  FailWithSense(request, sense);
  TraceReturned(kHandler, request, kStatusCheckCondition);
  return kStatusCheckCondition;
}

}  // namespace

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
  const auto host = request.DataIn(GetU24(cdb + 7));
  TraceRequest(type, start, count);
  if (type > kElementTypeDrive) return Refuse(request, InvalidFieldInCdbSense());

  std::vector<VirtualElement> selected;
  bool any_at_or_after_start = false;
  for (const VirtualElement& e : VirtualElementsOf(vl, p, type)) {
    if (e.VirtualAddress < start) continue;
    any_at_or_after_start = true;
    if (selected.size() < count) selected.push_back(e);
  }
  if (!any_at_or_after_start && count > 0) {
    return Refuse(request, InvalidElementAddressSense());
  }

  std::vector<ElementStatusPage> pages;
  for (const Run& run : MakeRuns(selected, p)) {
    std::uint8_t run_cdb1 = static_cast<std::uint8_t>((cdb1 & 0xF0) | run.Type);
    if (run.Type == kElementTypeDrive) {
      const DriveTranslation t = TranslateDrive(vl, p, run.VirtualAddress);
      TraceLog("*** Offset: %d, LDN: %d, Device DEA: %x, Parent DEA: %x ", t.Offset, t.Ldn,
               vl.MapDea, p.MapDea);
      TraceLog("*** New DEA is %x", run.PhysicalAddress);
    }
    if (run.CleaningStandIn) TraceLog("*** Request for cleaning tape slot RES. ");
    std::vector<ElementStatusPage> fetched;
    const std::uint32_t result =
        FetchElementStatus(parent, run_cdb1, run.PhysicalAddress, run.Count, &fetched);
    if (result != 0) {
      FinishRawCommand(state, request, kHandler, parent, result);
      TraceReturned(kHandler, request, result);
      return result;
    }
    if (run.CleaningStandIn) {
      ElementStatusPage empty;
      AppendCleaningSlotDescriptor(PageFor(&pages, kElementTypeStorage, empty), fetched,
                                   run.PhysicalAddress, run.VirtualAddress);
    } else {
      TakeRun(run, fetched, &pages);
    }
  }
  RewriteSources(vl, p, &pages);

  const std::vector<std::uint8_t> answer = SerializeElementStatus(pages);
  std::copy_n(answer.begin(), std::min(answer.size(), host.size()), host.begin());
  TraceReturned(kHandler, request, 0);
  return 0;
}

}  // namespace tessera::emulation
