// The libraries the benchmark runs on: four simulated physical libraries and
// the virtual libraries split from them, all on one virtual adapter.
//
// Physical library k (k = 0..3) has one picker, 8 drives from 0x0001, 2 mail
// slots from 0x0010 and 25 slots from 0x0020; the last slot holds the
// cleaning cartridge and every move takes no time.
//
// Library 0 is split into 8 virtual libraries (SCSI ids 0-7), libraries 1-3
// into 2 each (ids 8-13). Virtual library j of a library owns its drive j and
// the slots 3j..3j+2, and its fourth slot stands for the shared cleaning
// slot; a cartridge waits in its first slot.
//
// Scenarios pick their senders from this layout: "one physical library" uses
// ids 0..N-1, "four physical libraries" takes them round-robin over the four
// (0, 8, 10, 12, 1, 9, 11, 13), so 8 senders are 2 per library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulation/emulator_state.h"
#include "emulation/physical_changer.h"

namespace tessera::bench {

inline constexpr std::size_t kPhysicalLibraries = 4;
inline constexpr std::size_t kMaxSenders = 8;
inline constexpr char kAdapterUid[] = "TESSERA_UID_0";
// A SCSI id of the adapter where no virtual library stands.
inline constexpr std::uint8_t kEmptyTarget = 15;

// The simulator's description file of physical library `k`.
std::string PhysicalLibraryDescription(std::size_t k);
// Its serial number, which also names the simulator's files.
std::string PhysicalLibrarySerial(std::size_t k);

// One virtual library and the element addresses a host uses with it.
struct VirtualLibrary {
  std::uint8_t target_id = 0;       // SCSI id on the virtual adapter
  std::size_t physical = 0;         // index of its physical library
  std::uint16_t slot = 0;           // its first slot (holds its cartridge), virtual address
  std::uint16_t drive = 0;          // its drive, virtual address
  std::uint16_t physical_slot = 0;  // the same elements on the physical library
  std::uint16_t physical_drive = 0;
};

// Every virtual library of the layout, in SCSI id order.
std::vector<VirtualLibrary> VirtualLibraries();

// The first `senders` virtual libraries of a scenario (see above).
std::vector<VirtualLibrary> OnePhysicalLibrary(std::size_t senders);
std::vector<VirtualLibrary> FourPhysicalLibraries(std::size_t senders);

// Fills `state` with the layout's device table for the physical libraries at
// `physical` (kPhysicalLibraries addresses, in order), with the element maps
// that MODE SENSE would build, every entry's locks, and the emulation active.
// The changer is left as it is. Not thread-safe; no request may run.
void BuildDeviceTable(emulation::EmulatorState& state, std::span<const emulation::Absl> physical);

}  // namespace tessera::bench
