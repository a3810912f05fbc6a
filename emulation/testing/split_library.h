// A physical library split into virtual libraries, as a device table that
// tests and the fuzz target hand to the request entry.
//
// The physical library is entry 0; its drives are entries with the device
// numbers in its drive list; the virtual libraries follow them in the given
// order, attached to the adapter "TESSERA_UID_0".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulation/emulator_state.h"
#include "emulation/physical_changer.h"

namespace tessera::emulation::testing {

inline constexpr char kAdapterUid[] = "TESSERA_UID_0";

struct PhysicalLibraryLayout {
  Absl absl{1, 0, 2, 0};
  std::uint16_t slots = 10;
  std::uint16_t cleaning_slot = 9;  // kNoCleaningSlot for none
  std::vector<std::uint16_t> drives = {5, 6, 7, 8};
  std::string serial = "ABC123";
};

struct VirtualLibraryLayout {
  std::uint16_t scsi_id = 0;
  std::uint16_t starting_slot = 0;
  std::uint16_t ending_slot = 0;
  std::vector<std::uint16_t> drives;
};

// The element map of the physical library: picker 0x0000 (1), mail slots
// from 0x0010 (2), drives from 0x0001, slots from 0x0020.
inline constexpr std::uint16_t kPickerAddress = 0x0000;
inline constexpr std::uint16_t kFirstMailSlot = 0x0010;
inline constexpr std::uint16_t kMailSlots = 2;
inline constexpr std::uint16_t kFirstDrive = 0x0001;
inline constexpr std::uint16_t kFirstSlot = 0x0020;

// A: slots 0-5 (its last standing for the cleaning slot), drives 5 and 7;
// B: slots 5-9, drives 6 and 8.
std::vector<VirtualLibraryLayout> TwoWaySplit();
// A: slots 0-3 (+ stand-in), drives 5; B: slots 3-6 (+ stand-in), drives 6
// and 7; C: slots 6-9, drive 8.
std::vector<VirtualLibraryLayout> ThreeWaySplit();

// Table index of the i-th virtual library.
std::uint32_t VirtualLibraryIndex(const PhysicalLibraryLayout& p, std::size_t i);

// Fills state.Table (replacing it), gives every entry its locks and makes the
// emulation active. The element maps stay zero (to be read from the library
// by the first command that needs them) unless `maps_built`, which gives the
// physical library and every virtual library the maps a MODE SENSE would
// have made. No unit attention is pending. The changer is left as it is.
void BuildSplitLibrary(EmulatorState& state, const PhysicalLibraryLayout& p,
                       const std::vector<VirtualLibraryLayout>& virtual_libraries, bool maps_built);

}  // namespace tessera::emulation::testing
