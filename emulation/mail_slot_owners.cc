/*
 * Decides which virtual library the cartridge in a shared mail slot belongs to, and keeps the
 * others from seeing or moving it. Owners are recorded in the physical library's MailSlotOwners,
 * keyed by physical address. Moves write that record; lookups drop it once the slot is empty or
 * operator-filled, and otherwise fill a gap from the cartridge's source slot or volume tag.
 * Element status pages and move requests both go through the same lookup, so a slot hidden in one
 * is refused in the other.
 */
#include "emulation/mail_slot_owners.h"

#include <algorithm>
#include <string>

#include "config_store/trace_log.h"
#include "config_store/volume_tag_rules.h"
#include "emulation/device_lookup.h"

namespace tessera::emulation {
namespace {

constexpr std::uint8_t kFull = 0x01;
constexpr std::uint8_t kImpExp = 0x02;
constexpr std::uint8_t kAccess = 0x08;
constexpr std::uint8_t kSourceValid = 0x80;
constexpr std::uint8_t kPrimaryVolumeTag = 0x80;
constexpr std::uint8_t kAlternateVolumeTag = 0x40;
constexpr std::size_t kVolumeTagOffset = 12;
constexpr std::size_t kVolumeTagBytes = 36;  // 32 characters and the sequence number

// The virtual libraries of the physical library, in table order.
template <typename Visit>
void ForEachVirtualLibrary(EmulatorState& state, const ParentLibrary& parent, Visit visit) {
  const std::uint32_t n = UsedEntries(state);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TesseraDeviceInfo& d = state.Table.Devices[i];
    if (d.VirtualState != kVirtualStateVirtual ||
        d.ParentDeviceNumber != parent.entry->DeviceNumber) {
      continue;
    }
    // A visitor returns true to stop, so where several virtual libraries would match, the first in
    // table order wins.
    if (visit(d)) return;
  }
}

// The owner a full mail slot has by what the library reports of it.
std::optional<std::uint16_t> OwnerByReport(EmulatorState& state, const ParentLibrary& parent,
                                           const ElementReport& report) {
  const TesseraDeviceInfo& p = *parent.entry;
  std::optional<std::uint16_t> owner;
  // The source counts only inside the mapped storage range. The cleaning slot is left out because
  // it is shared and so identifies no single owner.
  if (!report.operator_placed && report.source && *report.source >= p.MapStartingSea &&
      *report.source <= p.MapEndingSea &&
      !(HasCleaningSlot(p) && *report.source == PhysicalCleaningSlot(p))) {
    // The transport put it there from a slot, which one library owns.
    ForEachVirtualLibrary(state, parent, [&](const TesseraDeviceInfo& vl) {
      if (!VirtualAddressOf(vl, p, *report.source)) return false;
      owner = vl.DeviceNumber;
      return true;
    });
    // A source slot that no virtual library maps settles nothing, and the volume tag is tried
    // next.
    if (owner) return owner;
  }
  // Without a tag no rule can be applied, so the cartridge stays unowned.
  if (report.volume_tag.empty()) return std::nullopt;
  ForEachVirtualLibrary(state, parent, [&](const TesseraDeviceInfo& vl) {
    const auto rule = state.Table.VolumeTagRules.find(vl.DeviceNumber);
    if (rule == state.Table.VolumeTagRules.end() ||
        !VolumeTagMatches(rule->second, report.volume_tag)) {
      return false;
    }
    owner = vl.DeviceNumber;
    return true;
  });
  return owner;
}

// Reads bytes up to 11 without a length check, so a descriptor must have at least 12. Trailing
// blanks and NULs are cut from the tag: "ABC123" padded to 32 characters becomes 6 long, and an
// all-blank tag becomes empty, which counts as no tag.
ElementReport ReportOfDescriptor(const ElementStatusPage& page, std::span<const std::uint8_t> d) {
  ElementReport report;
  report.full = (d[2] & kFull) != 0;
  report.medium_type = d[9] & 0x07;
  report.operator_placed = (d[2] & kImpExp) != 0;
  if ((d[9] & kSourceValid) != 0) report.source = GetU16(d.data() + 10);
  if ((page.Flags & kPrimaryVolumeTag) != 0 && d.size() >= kVolumeTagOffset + 32) {
    std::string tag(reinterpret_cast<const char*>(d.data()) + kVolumeTagOffset, 32);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\0')) tag.pop_back();
    report.volume_tag = std::move(tag);
  }
  return report;
}

// Full, not accessible, nothing else of the cartridge told.
void Hide(const ElementStatusPage& page, std::span<std::uint8_t> d) {
  // Other bits survive: 0x39 (full, accessible) becomes 0x31. Clearing ImpExp also hides whether
  // an operator placed the cartridge.
  d[2] = static_cast<std::uint8_t>((d[2] & ~(kAccess | kImpExp)) | kFull);
  d[4] = 0;  // additional sense code and qualifier
  d[5] = 0;
  d[9] = 0;  // SVALID, INVERT, medium type
  d[10] = 0;
  d[11] = 0;
  std::size_t tags = 0;
  if ((page.Flags & kPrimaryVolumeTag) != 0) ++tags;
  if ((page.Flags & kAlternateVolumeTag) != 0) ++tags;
  for (std::size_t t = 0; t < tags; ++t) {
    // With both tags present the fields start at bytes 12 and 48. A descriptor too short for a
    // whole field ends the loop instead of being written past its end.
    const std::size_t at = kVolumeTagOffset + t * kVolumeTagBytes;
    if (at + kVolumeTagBytes > d.size()) break;
    std::fill_n(d.begin() + static_cast<long>(at), 32, ' ');
    std::fill_n(d.begin() + static_cast<long>(at + 32), 4, 0);
  }
}

}  // namespace

// The order of the checks matters: the cleaning cartridge first, then whatever ends a record, then
// the record itself, and the report last. No owner means that no virtual library is kept from the
// slot.
std::optional<std::uint16_t> MailSlotOwner(EmulatorState& state, const ParentLibrary& parent,
                                           std::uint16_t address, const ElementReport& report) {
  auto& owners = parent.run_time->MailSlotOwners;
  const auto recorded = owners.find(address);
  if (HasCleaningSlot(*parent.entry) &&
      Classify(parent, report, address) == Cartridge::kCleaning) {
    // The shared cleaning cartridge is every virtual library's; where it may
    // go is for the cleaning-cartridge rules alone.
    if (recorded != owners.end()) owners.erase(recorded);
    return std::nullopt;
  }
  if (!report.full || report.operator_placed) {
    // Taken out, or taken out and another put in: what was recorded is over.
    if (recorded != owners.end()) {
      TraceLog("*** LDN:%d Mail slot %x emptied by the operator; LDN %d's no longer.",
               parent.entry->DeviceNumber, address, recorded->second);
      owners.erase(recorded);
    }
    if (!report.full) return std::nullopt;
  } else if (recorded != owners.end()) {
    // The record outranks the report, so a later change to the volume tag rules does not reassign
    // a cartridge already recorded.
    return recorded->second;
  }
  const std::optional<std::uint16_t> owner = OwnerByReport(state, parent, report);
  // An operator-placed cartridge's owner is worked out anew on each call, so it follows the
  // current volume tag rules. A record would be erased by the next call anyway.
  if (owner && !report.operator_placed) owners[address] = *owner;
  return owner;
}

// Descriptors must still carry physical addresses here, since the owner records are keyed by them.
// They are changed in place, and slots without an owner stay as reported.
void ApplyMailSlotOwners(EmulatorState& state, const ParentLibrary& parent, std::uint16_t own,
                         std::vector<ElementStatusPage>* pages) {
  for (ElementStatusPage& page : *pages) {
    if (page.TypeCode != kElementTypeImportExport) continue;
    for (std::size_t i = 0, n = page.count(); i < n; ++i) {
      const auto d = page.descriptor(i);
      const auto owner = MailSlotOwner(state, parent, GetU16(d.data()), ReportOfDescriptor(page, d));
      if (owner && *owner != own) Hide(page, d);
    }
  }
}

namespace {

// Whether `e` is a mail slot holding another virtual library's cartridge.
bool ForeignMailSlot(EmulatorState& state, const ParentLibrary& parent, std::uint16_t own,
                     const VirtualElement& e) REQUIRES(parent.run_time->Lock) {
  if (e.Type != kElementTypeImportExport) return false;
  // Reads the slot from the library before judging, so a cartridge the operator has since removed
  // or replaced is not judged by an outdated record.
  const std::optional<ElementReport> report =
      ReadElement(state, parent, kElementTypeImportExport, e.PhysicalAddress);
  if (!report) return false;  // the library's own answer to the move will tell
  const auto owner = MailSlotOwner(state, parent, e.PhysicalAddress, *report);
  return owner && *owner != own;
}

}  // namespace

// Each refusal agrees with what the hidden descriptor shows: a foreign slot is not accessible as a
// source and full as a destination. The source is checked first, so its sense is returned when
// both are foreign.
std::optional<FixedSense> MailSlotRefusal(EmulatorState& state, const ParentLibrary& parent,
                                          std::uint16_t own, const VirtualElement& from,
                                          const VirtualElement& to) {
  if (ForeignMailSlot(state, parent, own, from)) {
    TraceLog("*** LDN:%d Mail slot %x holds another virtual library's cartridge.", own,
             from.PhysicalAddress);
    return ElementNotAccessibleSense();
  }
  if (ForeignMailSlot(state, parent, own, to)) {
    TraceLog("*** LDN:%d Mail slot %x holds another virtual library's cartridge.", own,
             to.PhysicalAddress);
    return DestinationFullSense();
  }
  return std::nullopt;
}

// Does not check that the move took place, so it belongs after a successful one. Erasing before
// recording keeps the entry when both addresses are the same mail slot; a move from 0x40 to 0x41
// leaves only 0x41 recorded for `own`.
void FollowMailSlots(DeviceRunTime& physical, std::uint16_t own, const VirtualElement& from,
                     const VirtualElement& to) {
  if (from.Type == kElementTypeImportExport) physical.MailSlotOwners.erase(from.PhysicalAddress);
  if (to.Type == kElementTypeImportExport) physical.MailSlotOwners[to.PhysicalAddress] = own;
}

}  // namespace tessera::emulation
