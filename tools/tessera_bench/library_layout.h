// The libraries the benchmark runs on: simulated physical libraries and the
// virtual libraries split from them, all on one virtual adapter.
//
// A physical library has one picker at 0x0000, its drives from 0x0001, two
// mail slots and its storage slots; the last slot holds the cleaning
// cartridge. Virtual library j of a library owns `drives_per_virtual` drives
// and `slots_per_virtual` slots, both from its share on (drive j*d, slot
// j*s), and a fourth-slot-like stand-in for the shared cleaning slot; a
// cartridge waits in its first slot. SCSI ids on the adapter are given in
// order over all libraries.
//
// The standard layout: four libraries of 8 drives, 2 mail slots from 0x0010
// and 25 slots from 0x0020; library 0 split into 8 virtual libraries (ids
// 0-7) of one drive and three slots, libraries 1-3 into 2 each (ids 8-13).
// Scenarios pick their senders from it: "one physical library" uses ids
// 0..N-1, "four physical libraries" takes them round-robin over the four
// (0, 8, 10, 12, 1, 9, 11, 13), so 8 senders are 2 per library.
//
// A scaling layout: one library of the given slots and drives (mail slots
// from 0x0040, slots from 0x0100) split into V virtual libraries sharing
// the drives and slots out evenly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulation/emulator_state.h"
#include "emulation/physical_changer.h"

namespace tessera::bench {

inline constexpr std::size_t kMaxSenders = 8;
inline constexpr char kAdapterUid[] = "TESSERA_UID_0";
// A SCSI id of the adapter where no virtual library stands.
inline constexpr std::uint8_t kEmptyTarget = 15;
inline constexpr std::uint16_t kMailSlots = 2;

struct PhysicalSpec {
  std::uint16_t drives = 8;
  std::uint16_t slots = 25;
  std::uint16_t first_mail = 0x0010;
  std::uint16_t first_slot = 0x0020;
  std::size_t virtual_libraries = 2;
  std::uint16_t drives_per_virtual = 1;
  std::uint16_t slots_per_virtual = 3;

  // Elements of the whole library: picker, drives, mail slots and slots.
  std::uint32_t elements() const { return 1u + drives + kMailSlots + slots; }
};

struct Layout {
  std::vector<PhysicalSpec> libraries;
};

Layout StandardLayout();
// Fails (nullopt) when the drives or slots cannot give every virtual
// library one drive and one slot of its own.
std::optional<Layout> ScalingLayout(std::uint16_t slots, std::uint16_t drives,
                                    std::size_t virtual_libraries);

// As the port server gets it on its command line; nullopt for text that
// does not parse.
std::string FormatLayout(const Layout& layout);
std::optional<Layout> ParseLayout(const std::string& text);

// The simulator's description file of physical library `k`.
std::string PhysicalLibraryDescription(const Layout& layout, std::size_t k);
// Its serial number, which also names the simulator's files.
std::string PhysicalLibrarySerial(std::size_t k);

// One virtual library and the element addresses a host uses with it.
struct VirtualLibrary {
  std::uint8_t target_id = 0;       // SCSI id on the virtual adapter
  std::size_t physical = 0;         // index of its physical library
  std::uint16_t slot = 0;           // its first slot (holds its cartridge), virtual address
  std::uint16_t drive = 0;          // its first drive, virtual address
  std::uint16_t physical_slot = 0;  // the same elements on the physical library
  std::uint16_t physical_drive = 0;
  std::uint32_t elements = 0;  // of the virtual library, as READ ELEMENT STATUS reports them
  // Allocation lengths of a READ ELEMENT STATUS of every element with volume
  // tags: of the virtual library, and of its whole physical library.
  std::uint32_t res_length = 0;
  std::uint32_t physical_res_length = 0;
};

// Every virtual library of the layout, in SCSI id order.
std::vector<VirtualLibrary> VirtualLibraries(const Layout& layout);

// The first `senders` virtual libraries of a scenario of the standard
// layout (see above).
std::vector<VirtualLibrary> OnePhysicalLibrary(const Layout& layout, std::size_t senders);
std::vector<VirtualLibrary> FourPhysicalLibraries(const Layout& layout, std::size_t senders);

// Fills `state` with the layout's device table for the physical libraries at
// `physical` (one address per library, in order), with the element maps
// that MODE SENSE would build, every entry's locks, and the emulation active.
// The changer is left as it is. Not thread-safe; no request may run.
// Throws std::invalid_argument when the addresses do not fit the layout.
void BuildDeviceTable(const Layout& layout, emulation::EmulatorState& state,
                      std::span<const emulation::Absl> physical);

}  // namespace tessera::bench
