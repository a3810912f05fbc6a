#include "emulation/virtual_elements.h"

#include <algorithm>

namespace tessera::emulation {
namespace {

// Element ranges stop at 0xFFFF; they never wrap round.
bool InRange(std::uint32_t address, std::uint32_t first, std::uint32_t count) {
  // The sum is taken in 32 bits, so a range ending at 0xFFFF still compares correctly; a count of
  // 0 matches nothing.
  return address >= first && address < first + count;
}

// Drive lists hold kMaxDrives entries, whatever a record's counts say.
std::uint32_t DriveCount(std::uint16_t count) { return std::min<std::uint32_t>(count, kMaxDrives); }

// Position of device `ldn` in P's drive list; P's NumberOfDrives when absent.
std::uint16_t PhysicalDriveIndex(const TesseraDeviceInfo& p, std::uint16_t ldn) {
  const std::uint32_t n = DriveCount(p.NumberOfDrives);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (p.Drives[i] == ldn) return static_cast<std::uint16_t>(i);
  }
  // Added to P's MapDea, this gives an address just past P's drives, which FindVirtualElement
  // recognises as no drive.
  return p.NumberOfDrives;
}

// VL's last slot, when it stands for P's cleaning slot.
std::optional<std::uint16_t> CleaningStandIn(const TesseraDeviceInfo& vl,
                                             const TesseraDeviceInfo& p) {
  // Without the zero check, the subtraction below would name the address before the run.
  if (!HasCleaningSlot(p) || vl.MapSlots == 0) return std::nullopt;
  const std::uint32_t last = std::uint32_t{vl.MapStartingSea} + vl.MapSlots - 1;
  if (last > 0xFFFF || last == PhysicalCleaningSlot(p)) return std::nullopt;
  return static_cast<std::uint16_t>(last);
}

void AddRun(std::vector<VirtualElement>* out, std::uint8_t type, std::uint16_t first,
            std::uint16_t count) {
  // A 16-bit counter would wrap from 0xFFFF to 0 and might never end the loop.
  for (std::uint32_t a = first; a < std::uint32_t{first} + count && a <= 0xFFFF; ++a) {
    const auto address = static_cast<std::uint16_t>(a);
    out->push_back({type, address, address});
  }
}

}  // namespace

bool HasCleaningSlot(const TesseraDeviceInfo& p) { return p.CleaningTapeSlot != kNoCleaningSlot; }

std::uint16_t PhysicalCleaningSlot(const TesseraDeviceInfo& p) {
  return static_cast<std::uint16_t>(p.MapStartingSea + p.CleaningTapeSlot);
}

DriveTranslation TranslateDrive(const TesseraDeviceInfo& vl, const TesseraDeviceInfo& p,
                                std::uint16_t address) {
  DriveTranslation t;
  // An address below MapDea wraps to a high offset: 0x02 with MapDea 0x03 gives 0xFFFF.
  t.Offset = static_cast<std::uint16_t>(address - vl.MapDea);
  // An offset past the drive list names no drive, like an unknown device.
  t.Ldn = t.Offset < kMaxDrives ? vl.Drives[t.Offset] : 0xFFFF;
  t.PhysicalAddress = static_cast<std::uint16_t>(p.MapDea + PhysicalDriveIndex(p, t.Ldn));
  return t;
}

std::vector<VirtualElement> VirtualElementsOf(const TesseraDeviceInfo& vl,
                                              const TesseraDeviceInfo& p, std::uint8_t type) {
  std::vector<VirtualElement> out;
  const bool all = type == kElementTypeAll;
  out.reserve(std::size_t{vl.MapPickers} + vl.MapSlots + vl.MapIeElements +
              DriveCount(vl.MapDrives));
  if (all || type == kElementTypePicker) AddRun(&out, kElementTypePicker, vl.MapPea, vl.MapPickers);
  if (all || type == kElementTypeStorage) {
    const std::size_t first = out.size();
    AddRun(&out, kElementTypeStorage, vl.MapStartingSea, vl.MapSlots);
    const auto stand_in = CleaningStandIn(vl, p);
    if (stand_in && out.size() > first) out.back().PhysicalAddress = PhysicalCleaningSlot(p);
  }
  if (all || type == kElementTypeImportExport) {
    AddRun(&out, kElementTypeImportExport, vl.MapIea, vl.MapIeElements);
  }
  if (all || type == kElementTypeDrive) {
    const std::uint32_t n = DriveCount(vl.MapDrives);
    for (std::uint32_t k = 0; k < n && std::uint32_t{vl.MapDea} + k <= 0xFFFF; ++k) {
      const auto address = static_cast<std::uint16_t>(vl.MapDea + k);
      out.push_back({kElementTypeDrive, address, TranslateDrive(vl, p, address).PhysicalAddress});
    }
  }
  if (all) {
    // Hosts page through all elements by address.
    const auto by_address = [](const VirtualElement& a, const VirtualElement& b) {
      return a.VirtualAddress < b.VirtualAddress;
    };
    if (!std::is_sorted(out.begin(), out.end(), by_address)) {
      std::stable_sort(out.begin(), out.end(), by_address);
    }
  }
  return out;
}

std::optional<VirtualElement> FindVirtualElement(const TesseraDeviceInfo& vl,
                                                 const TesseraDeviceInfo& p,
                                                 std::uint16_t address) {
  for (const VirtualElement& e : VirtualElementsOf(vl, p, kElementTypeAll)) {
    if (e.VirtualAddress != address) continue;
    // A drive that is not in the physical library's drive list is none.
    if (e.Type == kElementTypeDrive &&
        e.PhysicalAddress >= std::uint32_t{p.MapDea} + DriveCount(p.NumberOfDrives)) {
      return std::nullopt;
    }
    return e;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> VirtualAddressOf(const TesseraDeviceInfo& vl,
                                              const TesseraDeviceInfo& p, std::uint16_t physical) {
  if (InRange(physical, vl.MapPea, vl.MapPickers)) return physical;
  if (InRange(physical, vl.MapIea, vl.MapIeElements)) return physical;
  const auto stand_in = CleaningStandIn(vl, p);
  if (stand_in && physical == PhysicalCleaningSlot(p)) return *stand_in;
  if (InRange(physical, vl.MapStartingSea, vl.MapSlots) && physical != stand_in) return physical;
  if (InRange(physical, p.MapDea, DriveCount(p.NumberOfDrives))) {
    // The range check above keeps this index inside P's list. Matching goes by device number: if
    // physical address 0x02 holds the device in VL's Drives[0] and VL's MapDea is 0x03, the answer
    // is 0x03.
    const std::uint16_t ldn = p.Drives[physical - p.MapDea];
    const std::uint32_t n = DriveCount(vl.MapDrives);
    for (std::uint32_t k = 0; k < n; ++k) {
      if (vl.Drives[k] == ldn) return static_cast<std::uint16_t>(vl.MapDea + k);
    }
  }
  return std::nullopt;
}

}  // namespace tessera::emulation
