/*
 * Reads element descriptors from the physical library and decides from them whether a cartridge is
 * the shared cleaning cartridge. Raw descriptors become ElementReports, which Classify turns into
 * a verdict; CartridgeAt joins the two steps and falls back on tracked places when the read fails.
 * LearnCleaningCartridge fills in the tag, drive or mail slot that the later verdicts consult, so
 * it has to run before them. All of this state sits in the parent's run-time record, under its
 * Lock.
 */
#include "emulation/cleaning_cartridge.h"

#include <cctype>
#include <utility>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/element_status.h"
#include "emulation/virtual_elements.h"
#include "platform/sync.h"

namespace tessera::emulation {
namespace {

constexpr std::uint8_t kVolumeTagBit = 0x10;  // READ ELEMENT STATUS byte 1
constexpr std::uint8_t kPrimaryVolumeTag = 0x80;
constexpr std::size_t kVolumeTagOffset = 12;
constexpr std::size_t kVolumeTagChars = 32;
constexpr std::uint8_t kMediumTypeCleaning = 2;
// Room per descriptor asked for: volume tags and more.
constexpr std::size_t kBytesPerDescriptor = 128;

using Reports = std::vector<std::pair<std::uint16_t, ElementReport>>;

// Takes the fields from fixed places in the descriptor. A byte 9 of 0x82, for example, gives
// medium type 2 and, through its top bit, says that bytes 10-11 hold a source address.
ElementReport ReportOf(const ElementStatusPage& page, std::span<const std::uint8_t> d) {
  ElementReport report;
  report.full = (d[2] & 0x01) != 0;
  report.medium_type = d[9] & 0x07;
  // The bit means IMPEXP only in import/export descriptors, so for other element types the report
  // stays false.
  report.operator_placed = page.TypeCode == kElementTypeImportExport && (d[2] & 0x02) != 0;
  if ((d[9] & 0x80) != 0) report.source = GetU16(d.data() + 10);
  // The tag takes bytes 12-43, so the page must both announce primary tags and have descriptors of
  // at least 44 bytes; otherwise other bytes would be read as a tag.
  if ((page.Flags & kPrimaryVolumeTag) != 0 &&
      page.DescriptorLength >= kVolumeTagOffset + kVolumeTagChars) {
    std::string tag(reinterpret_cast<const char*>(d.data()) + kVolumeTagOffset, kVolumeTagChars);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\0')) tag.pop_back();
    report.volume_tag = std::move(tag);
  }
  return report;
}

// The reports of `count` elements of `type` from `first` on.
std::optional<Reports> ReadElements(EmulatorState& state, const ParentLibrary& parent,
                                    std::uint8_t type, std::uint16_t first, std::uint16_t count)
    REQUIRES(parent.run_time->Lock) {
  // A unit attention pending at the library takes a try; a library without
  // a reader for volume tags refuses them.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read anew on each try, so that a refusal noted below already changes the next request.
    const bool tags = !parent.run_time->VolumeTagsRefused;
    std::vector<std::uint8_t> answer(kElementStatusHeaderSize + kElementPageHeaderSize +
                                     std::size_t{count} * kBytesPerDescriptor);
    // Type 2 gives 0x12 with tags and 0x02 without.
    const std::uint8_t cdb1 = static_cast<std::uint8_t>(type | (tags ? kVolumeTagBit : 0));
    if (parent.changer->ReadElementStatus(parent.absl, cdb1, 0, first, count, answer) == 0) {
      Reports reports;
      for (const ElementStatusPage& page : ParseElementStatus(answer)) {
        if (page.TypeCode != type) continue;
        for (std::size_t i = 0; i < page.count(); ++i) {
          const auto d = page.descriptor(i);
          reports.emplace_back(GetU16(d.data()), ReportOf(page, d));
        }
      }
      return reports;
    }
    // Three tries cover the longest expected course: a unit attention, then a refusal of volume
    // tags, then the plain request. A refusal is remembered in the run-time record, so later reads
    // leave the tags out from the start.
    const std::uint8_t key = NoteUnreportedFailure(state, parent);
    if (tags && key == kSenseKeyIllegalRequest) {
      TraceLog("*** LDN:%d The library reports no volume tags.", parent.entry->DeviceNumber);
      parent.run_time->VolumeTagsRefused = true;
    } else if (key != kSenseKeyUnitAttention) {
      // Any other key ends the tries, as does 0, which means that no usable sense was obtained.
      break;
    }
  }
  return std::nullopt;
}

// Ignores case, so "cln001" counts too. The casts are needed because toupper is undefined for
// negative char values.
bool HasCleaningPrefix(const std::string& tag) {
  return tag.size() >= 3 && std::toupper(static_cast<unsigned char>(tag[0])) == 'C' &&
         std::toupper(static_cast<unsigned char>(tag[1])) == 'L' &&
         std::toupper(static_cast<unsigned char>(tag[2])) == 'N';
}

}  // namespace

std::optional<ElementReport> ReadElement(EmulatorState& state, const ParentLibrary& parent,
                                         std::uint8_t type, std::uint16_t address) {
  const std::optional<Reports> reports = ReadElements(state, parent, type, address, 1);
  if (!reports) return std::nullopt;
  // READ ELEMENT STATUS takes the address as the lowest one to report, so the answer may describe
  // a later element; only an exact match counts.
  for (const auto& [at, report] : *reports) {
    if (at == address) return report;
  }
  return std::nullopt;
}

Cartridge Classify(const ParentLibrary& parent, const ElementReport& report,
                   std::uint16_t address) {
  if (!report.full) return Cartridge::kNone;
  const DeviceRunTime& rt = *parent.run_time;
  bool cleaning;
  const char* rule;
  // A reported medium type settles the matter: a cartridge of type 1 is data even if its tag
  // starts with "CLN".
  if (report.medium_type != 0) {
    cleaning = report.medium_type == kMediumTypeCleaning;
    rule = "medium type";
  } else if (!report.volume_tag.empty()) {
    cleaning = HasCleaningPrefix(report.volume_tag) ||
               (!rt.CleaningTag.empty() && report.volume_tag == rt.CleaningTag);
    rule = "volume tag";
  } else {
    cleaning = rt.CleaningDrive == address || rt.CleaningMailSlot == address;
    rule = "where it was put";
  }
  TraceLog("*** LDN:%d Element %x holds %s (by its %s).", parent.entry->DeviceNumber, address,
           cleaning ? "the cleaning cartridge" : "a data cartridge", rule);
  return cleaning ? Cartridge::kCleaning : Cartridge::kData;
}

Cartridge CartridgeAt(EmulatorState& state, const ParentLibrary& parent, std::uint8_t type,
                      std::uint16_t address) {
  if (const std::optional<ElementReport> report = ReadElement(state, parent, type, address)) {
    return Classify(parent, *report, address);
  }
  const DeviceRunTime& rt = *parent.run_time;
  // Without an answer the element is never called empty: an address that is not a tracked place
  // counts as holding a data cartridge.
  return rt.CleaningDrive == address || rt.CleaningMailSlot == address ? Cartridge::kCleaning
                                                                       : Cartridge::kData;
}

void LearnCleaningCartridge(EmulatorState& state, const ParentLibrary& parent) {
  const TesseraDeviceInfo& p = *parent.entry;
  DeviceRunTime& rt = *parent.run_time;
  if (!HasCleaningSlot(p)) return;
  const std::uint16_t slot = PhysicalCleaningSlot(p);
  const std::optional<ElementReport> in_slot =
      ReadElement(state, parent, kElementTypeStorage, slot);
  // Whatever stands in the cleaning slot is taken as the cleaning cartridge without Classify, and
  // its tag, even one without the "CLN" prefix, identifies it from then on. A failed read goes on
  // to the search below, just as an empty slot does.
  if (in_slot && in_slot->full) {
    rt.CleaningTag = in_slot->volume_tag;
    TraceLog("*** LDN:%d The cleaning slot %x holds the cleaning tape [%s]", p.DeviceNumber, slot,
             rt.CleaningTag.c_str());
    return;
  }
  // Not in its slot: where an earlier run left it.
  if (!rt.CleaningDrive && p.MapDrives > 0) {
    if (const auto drives = ReadElements(state, parent, kElementTypeDrive, p.MapDea, p.MapDrives)) {
      for (const auto& [address, report] : *drives) {
        if (Classify(parent, report, address) != Cartridge::kCleaning) continue;
        platform::Semaphore* semaphore = rt.CleaningSemaphore.get();
        // Wait(0) takes the semaphore without blocking. If it is already held, the search ends and
        // the drive is not recorded.
        if (semaphore != nullptr && semaphore->Wait(0) != WAIT_OBJECT_0) return;
        rt.CleaningDrive = address;
        TraceLog("*** LDN:%d The cleaning tape is in drive %x", p.DeviceNumber, address);
        return;
      }
    }
  }
  if (!rt.CleaningMailSlot && p.MapIeElements > 0) {
    if (const auto mail =
            ReadElements(state, parent, kElementTypeImportExport, p.MapIea, p.MapIeElements)) {
      for (const auto& [address, report] : *mail) {
        if (Classify(parent, report, address) != Cartridge::kCleaning) continue;
        // No semaphore is taken here, unlike for a drive.
        rt.CleaningMailSlot = address;
        TraceLog("*** LDN:%d The cleaning tape is in mail slot %x", p.DeviceNumber, address);
        return;
      }
    }
  }
}

}  // namespace tessera::emulation
