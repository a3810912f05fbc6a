// A virtual library's elements at their own addresses, and the physical
// element behind each, from the element maps of the virtual library (VL) and
// its physical library (P).
//
//   picker, mail slots  P's, at P's addresses
//   slots               VL's run of P's slots, at P's addresses; when P has
//                       a cleaning slot and VL's run does not end on it, VL's
//                       last slot stands for P's cleaning slot
//   drives              VL's own range from VL's MapDea; drive k is the
//                       physical drive whose device number is VL's Drives[k]
//
// Pure functions of the two records; the caller holds P's Lock while it
// reads the maps.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config_store/device_info.h"

namespace tessera::emulation {

inline constexpr std::uint8_t kElementTypeAll = 0;
inline constexpr std::uint8_t kElementTypePicker = 1;
inline constexpr std::uint8_t kElementTypeStorage = 2;
inline constexpr std::uint8_t kElementTypeImportExport = 3;
inline constexpr std::uint8_t kElementTypeDrive = 4;

bool HasCleaningSlot(const TesseraDeviceInfo& p);
// P's cleaning slot: its first storage address + CleaningTapeSlot.
std::uint16_t PhysicalCleaningSlot(const TesseraDeviceInfo& p);

// The drive behind VL's drive address `address`: offset from VL's MapDea,
// the drive's device number, and the physical address, P's MapDea + the
// drive's place in P's Drives (P's NumberOfDrives when it is not there).
struct DriveTranslation {
  std::uint16_t Offset = 0;
  std::uint16_t Ldn = 0;
  std::uint16_t PhysicalAddress = 0;
};
DriveTranslation TranslateDrive(const TesseraDeviceInfo& vl, const TesseraDeviceInfo& p,
                                std::uint16_t address);

struct VirtualElement {
  std::uint8_t Type = 0;
  std::uint16_t VirtualAddress = 0;
  std::uint16_t PhysicalAddress = 0;
};

// VL's elements of `type` (kElementTypeAll: picker, slots, mail slots and
// drives) in ascending virtual address order.
std::vector<VirtualElement> VirtualElementsOf(const TesseraDeviceInfo& vl,
                                              const TesseraDeviceInfo& p, std::uint8_t type);

// VL's element at its address `address`, or nothing when VL has none there.
std::optional<VirtualElement> FindVirtualElement(const TesseraDeviceInfo& vl,
                                                 const TesseraDeviceInfo& p, std::uint16_t address);

// VL's address of the physical element at `physical`, or nothing when that
// element is not one of VL's.
std::optional<std::uint16_t> VirtualAddressOf(const TesseraDeviceInfo& vl,
                                              const TesseraDeviceInfo& p, std::uint16_t physical);

}  // namespace tessera::emulation
