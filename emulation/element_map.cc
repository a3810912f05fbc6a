/*
 * Reads the element address page out of a physical library's MODE SENSE answer and rewrites it to
 * describe one virtual library. The page search yields the offset that the later steps expect.
 * Parsing stores the physical layout in the parent's entry and gives each of its virtual libraries
 * a drive range; building then derives the rest of one library's map and overwrites the page in
 * place. Parsing must come first, because building reads the parent's map and the MapDea assigned
 * there.
 */
#include "emulation/element_map.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "config_store/trace_log.h"
#include "emulation/device_lookup.h"

namespace tessera::emulation {
namespace {

constexpr std::size_t kHeaderSize = 4;  // MODE SENSE(6) parameter header

void TraceBytes(const std::uint8_t* b, int n) {
  if (n == 10) {
    TraceLog("*** %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9]);
  } else {
    TraceLog("*** %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8]);
  }
}

}  // namespace

// Walks the pages and returns the offset of the first one with this code. `ten` selects the MODE
// SENSE(10) layout: an 8-byte header with two-byte data and block descriptor lengths. In the
// 6-byte form, a 24-byte answer with answer[0] = 23 and answer[3] = 0 gives end = 24 and a first
// page at 4.
std::optional<std::size_t> FindModePage(std::span<const std::uint8_t> answer, std::uint8_t code,
                                        std::size_t min_bytes, bool ten) {
  const std::size_t header = ten ? 8 : kHeaderSize;
  if (answer.size() < header) return std::nullopt;
  // The mode data length does not count itself.
  const std::size_t data_length =
      ten ? std::size_t{GetU16(answer.data())} + 2 : std::size_t{answer[0]} + 1;
  const std::size_t end = std::min<std::size_t>(answer.size(), data_length);
  std::size_t pos = header + (ten ? std::size_t{GetU16(answer.data() + 6)} : answer[3]);
  while (pos + 2 <= end) {
    // Drops the PS and SPF bits, which share the byte with the page code.
    const std::uint8_t page = answer[pos] & 0x3F;
    const std::size_t length = answer[pos + 1];
    if (page == code) {
      // A matching page that is too short or cut off ends the search, so callers can read
      // min_bytes from the returned offset without further checks.
      if (length + 2 < min_bytes || pos + min_bytes > end) break;
      return pos;
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

std::optional<std::size_t> FindElementAddressPage(std::span<const std::uint8_t> answer) {
  return FindModePage(answer, kElementAddressPage, kElementAddressPageBytes, false);
}

// page_offset must come from FindElementAddressPage or an equal check, since fields up to page
// byte 17 are read unchecked.
std::uint32_t ParseParentElementMap(EmulatorState& state, const ParentLibrary& parent,
                                    std::span<const std::uint8_t> answer, std::size_t page_offset) {
  TesseraDeviceInfo& p = *parent.entry;
  TraceLog("*** Setting Mode Sense for parent device [ABSL] %d %d %d %d.", p.Board, p.Bus, p.ScsiId,
           p.Lun);
  const std::uint32_t n = UsedEntries(state);
  if (n == 0) {
    TraceLog("*** No devices found to set mode sense information.");
    return 1;
  }
  // Zero-filled so the fixed-length traces can read 19 bytes even when the answer is shorter.
  std::array<std::uint8_t, 256> work{};
  std::memcpy(work.data(), answer.data(), std::min(answer.size(), work.size()));
  const std::uint8_t* page = answer.data() + page_offset;
  TraceLog("*** Length: %d Block Desc Len: %d Page Code: %x PL: %d", work[0], work[3], page[0],
           page[1]);

  const int ldn = p.DeviceNumber;
  p.MapPickers = GetU16(page + 4);
  p.MapSlots = GetU16(page + 8);
  p.MapIeElements = GetU16(page + 12);
  p.MapDrives = GetU16(page + 16);
  p.MapPea = GetU16(page + 2);
  p.MapStartingSea = GetU16(page + 6);
  // The end is inclusive: a start of 1000 with 40 slots ends at 1039.
  p.MapEndingSea = static_cast<std::uint16_t>(p.MapStartingSea + p.MapSlots - 1);
  p.MapIea = GetU16(page + 10);
  p.MapDea = GetU16(page + 14);
  TraceLog("*** LDN%d Number of Pickers: %d", ldn, p.MapPickers);
  TraceLog("*** LDN%d Number of Slots: %d", ldn, p.MapSlots);
  TraceLog("*** LDN%d Number of IE Elements: %d", ldn, p.MapIeElements);
  TraceLog("*** LDN%d Number of Drives: %d", ldn, p.MapDrives);
  TraceLog("*** LDN%d Picker Element Address: %x", ldn, p.MapPea);
  TraceLog("*** LDN%d Starting SEA: %x", ldn, p.MapStartingSea);
  TraceLog("*** LDN%d Ending SEA: %x", ldn, p.MapEndingSea);
  TraceLog("*** LDN%d IE Element Address: %x", ldn, p.MapIea);
  TraceLog("*** LDN%d Drive[ 0 ] Element Address: %x ", ldn, p.MapDea);

  // The virtual libraries' drive ranges lie end to end, in table order.
  std::uint16_t next = p.MapDea;
  // With MapDea 256 and libraries of 2 and 3 drives, they get 256 and 258. Reordering entries or
  // changing a NumberOfDrives moves the ranges that follow.
  for (std::uint32_t i = 0; i < n; ++i) {
    TesseraDeviceInfo& d = state.Table.Devices[i];
    if (d.ParentDeviceNumber != p.DeviceNumber || d.VirtualState != kVirtualStateVirtual) continue;
    d.MapDea = next;
    TraceLog("*** Virtual library device number %d has DEA as %x", d.DeviceNumber, d.MapDea);
    next = static_cast<std::uint16_t>(next + d.NumberOfDrives);
  }

  TraceLog("*** Mode Sense for device %d", p.DeviceNumber);
  TraceBytes(work.data(), 10);
  TraceBytes(work.data() + 9, 10);
  return 0;
}

// Pickers and mail slots are shared with the parent, so their counts and addresses are copied,
// while slots and drives use the library's own counts. MapDea is not set here;
// ParseParentElementMap assigns it.
void FillVirtualElementMap(TesseraDeviceInfo& vl, const TesseraDeviceInfo& p) {
  const int ldn = vl.DeviceNumber;
  vl.MapSlots = vl.NumberOfSlots;
  vl.MapPickers = p.MapPickers;
  vl.MapIeElements = p.MapIeElements;
  vl.MapDrives = vl.NumberOfDrives;
  TraceLog("*** LDN%d Picker: %d, Slots: %d, Drives: %d, MailSlots: %d", ldn, vl.MapPickers,
           vl.MapSlots, vl.MapDrives, vl.MapIeElements);
  TraceLog("*** LDN%d Starting Slot No: %d Ending Slot No: %d", ldn, vl.StartingSlotNo,
           vl.EndingSlotNo);
  vl.MaxDrives = vl.NumberOfDrives;
  vl.MinDrives = 1;
  TraceLog("*** LDN%d Min Drives: %d , Max Drives: %d", ldn, vl.MinDrives, vl.MaxDrives);
  vl.MapPea = p.MapPea;
  // Slot numbers are offsets from the parent's first slot: with a parent start of 1000, slots 20
  // to 29 become 1020 to 1029.
  vl.MapStartingSea = static_cast<std::uint16_t>(vl.StartingSlotNo + p.MapStartingSea);
  vl.MapEndingSea = static_cast<std::uint16_t>(vl.EndingSlotNo + p.MapStartingSea);
  vl.MapIea = p.MapIea;
  TraceLog("*** LDN%d PEA: %x, Start SEA: %x, End SEA: %x, IEA: %x", ldn, vl.MapPea,
           vl.MapStartingSea, vl.MapEndingSea, vl.MapIea);
}

std::uint32_t BuildVirtualElementPage(EmulatorState& state, const ParentLibrary& parent,
                                      std::uint8_t path_id, std::uint8_t target_id,
                                      std::uint8_t lun, std::span<std::uint8_t> answer,
                                      std::size_t page_offset) {
  const TesseraDeviceInfo& p = *parent.entry;
  TraceLog("*** Setting Mode Sense for current device. PBSL [ %d %d %d %d ]", p.DeviceNumber,
           path_id, target_id, lun);
  const std::uint32_t n = UsedEntries(state);
  TesseraDeviceInfo* vl = nullptr;
  std::uint32_t index = 0;
  for (; index < n; ++index) {
    // A reference into the table, so the map filled below stays in the entry for later lookups.
    TesseraDeviceInfo& d = state.Table.Devices[index];
    if (d.ParentDeviceNumber == p.DeviceNumber && d.VirtualState == kVirtualStateVirtual &&
        d.Bus == path_id && d.ScsiId == target_id && d.Lun == lun) {
      vl = &d;
      break;
    }
  }
  if (vl == nullptr) {
    std::fill_n(answer.begin(), std::min(answer.size(), kElementAddressPageBytes), 0);
    return 0;
  }
  TraceLog("*** Mode sense found matching device at %d ", static_cast<int>(index));

  FillVirtualElementMap(*vl, p);

  std::array<std::uint8_t, kElementAddressPageBytes> page{};
  // Page code and length are kept from the physical answer; the address and count fields are
  // rebuilt.
  std::copy_n(answer.begin() + page_offset, 2, page.begin());
  PutU16(&page[2], vl->MapPea);
  PutU16(&page[4], vl->MapPickers);
  PutU16(&page[6], vl->MapStartingSea);
  PutU16(&page[8], vl->MapSlots);
  PutU16(&page[10], vl->MapIea);
  PutU16(&page[12], vl->MapIeElements);
  PutU16(&page[14], vl->MapDea);
  PutU16(&page[16], vl->MapDrives);
  // Copies only what fits behind page_offset, which must not exceed the answer's size or the
  // subtraction wraps.
  const std::size_t room = std::min(page.size(), answer.size() - page_offset);
  std::copy_n(page.begin(), room, answer.begin() + page_offset);

  TraceLog("*** Mode Sense for device %d", vl->DeviceNumber);
  TraceBytes(page.data(), 9);
  TraceBytes(page.data() + 9, 9);
  return 0;
}

}  // namespace tessera::emulation
