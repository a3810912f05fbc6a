#include "tools/tessera_bench/library_layout.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "emulation/testing/split_library.h"

namespace tessera::bench {
namespace {

using emulation::testing::kFirstDrive;
using emulation::testing::kFirstSlot;

constexpr std::uint16_t kDrives = 8;
constexpr std::uint16_t kSlots = 25;
constexpr std::uint16_t kSlotsPerVirtualLibrary = 3;

std::size_t VirtualLibrariesOf(std::size_t k) { return k == 0 ? 8 : 2; }

std::uint8_t FirstTargetOf(std::size_t k) {
  return static_cast<std::uint8_t>(k == 0 ? 0 : 8 + 2 * (k - 1));
}

emulation::testing::PhysicalLibraryLayout PhysicalLayout(std::size_t k,
                                                         const emulation::Absl& absl) {
  emulation::testing::PhysicalLibraryLayout p;
  p.absl = absl;
  p.slots = kSlots;
  p.cleaning_slot = kSlots - 1;
  p.drives.resize(kDrives);
  std::iota(p.drives.begin(), p.drives.end(), std::uint16_t{1});
  p.serial = PhysicalLibrarySerial(k);
  return p;
}

std::vector<emulation::testing::VirtualLibraryLayout> VirtualLayouts(std::size_t k) {
  std::vector<emulation::testing::VirtualLibraryLayout> layouts;
  for (std::size_t j = 0; j < VirtualLibrariesOf(k); ++j) {
    const auto first = static_cast<std::uint16_t>(kSlotsPerVirtualLibrary * j);
    layouts.push_back({static_cast<std::uint16_t>(FirstTargetOf(k) + j),
                       first,
                       static_cast<std::uint16_t>(first + kSlotsPerVirtualLibrary),
                       {static_cast<std::uint16_t>(1 + j)}});
  }
  return layouts;
}

std::uint16_t Shift(std::uint16_t device_number, std::uint32_t base) {
  return static_cast<std::uint16_t>(device_number + base);
}

}  // namespace

std::string PhysicalLibrarySerial(std::size_t k) { return "BENCHLIB" + std::to_string(k); }

std::string PhysicalLibraryDescription(std::size_t k) {
  std::string d = "vendor SIMLIB\nproduct BENCH LIBRARY\nrevision 1.00\n";
  d += "serial " + PhysicalLibrarySerial(k) + "\n";
  d += "transport 1 0x0000\ndata_transfer 8 0x0001\nimport_export 2 0x0010\n";
  d += "storage " + std::to_string(kSlots) + " 0x0020\n";
  for (std::size_t j = 0; j < VirtualLibrariesOf(k); ++j) {
    const unsigned slot = kFirstSlot + kSlotsPerVirtualLibrary * j;
    char line[64];
    std::snprintf(line, sizeof line, "cartridge 0x%04X B%uV%02zu0\n", slot,
                  static_cast<unsigned>(k), j);
    d += line;
  }
  char cleaning[64];
  std::snprintf(cleaning, sizeof cleaning, "cleaning 0x%04X CLN00%u\n", kFirstSlot + kSlots - 1,
                static_cast<unsigned>(k));
  d += cleaning;
  d += "move_time_ms 0\ninitialize_time_ms 0\n";
  return d;
}

std::vector<VirtualLibrary> VirtualLibraries() {
  std::vector<VirtualLibrary> out;
  for (std::size_t k = 0; k < kPhysicalLibraries; ++k) {
    for (std::size_t j = 0; j < VirtualLibrariesOf(k); ++j) {
      VirtualLibrary v;
      v.target_id = static_cast<std::uint8_t>(FirstTargetOf(k) + j);
      v.physical = k;
      // Slots keep their physical addresses; each virtual library's drives
      // are numbered from its first drive address on, which for one drive
      // per library matches the physical numbering.
      v.physical_slot = static_cast<std::uint16_t>(kFirstSlot + kSlotsPerVirtualLibrary * j);
      v.physical_drive = static_cast<std::uint16_t>(kFirstDrive + j);
      v.slot = v.physical_slot;
      v.drive = v.physical_drive;
      out.push_back(v);
    }
  }
  return out;
}

std::vector<VirtualLibrary> OnePhysicalLibrary(std::size_t senders) {
  std::vector<VirtualLibrary> all = VirtualLibraries();
  all.resize(std::min(senders, VirtualLibrariesOf(0)));
  return all;
}

std::vector<VirtualLibrary> FourPhysicalLibraries(std::size_t senders) {
  const std::vector<VirtualLibrary> all = VirtualLibraries();
  std::vector<VirtualLibrary> out;
  for (std::size_t round = 0; out.size() < senders && round < 2; ++round) {
    for (std::size_t k = 0; k < kPhysicalLibraries && out.size() < senders; ++k) {
      out.push_back(all[FirstTargetOf(k) + round]);
    }
  }
  return out;
}

void BuildDeviceTable(emulation::EmulatorState& state, std::span<const emulation::Absl> physical) {
  if (physical.size() != kPhysicalLibraries) {
    throw std::invalid_argument("the layout needs four physical libraries");
  }
  state.Table.Devices = std::make_unique<TesseraDeviceInfo[]>(kDeviceTableCapacity);
  state.Table.NumberOfDevices = 0;
  state.Table.NumberOfVirtualDevices = 0;
  // Each physical library is split on its own with the emulation's helper
  // and its entries appended, device numbers shifted to their new place.
  for (std::size_t k = 0; k < kPhysicalLibraries; ++k) {
    emulation::EmulatorState scratch;
    emulation::testing::BuildSplitLibrary(scratch, PhysicalLayout(k, physical[k]),
                                          VirtualLayouts(k), true);
    const std::uint32_t base = state.Table.NumberOfDevices;
    for (std::uint32_t e = 0; e < scratch.Table.NumberOfDevices; ++e) {
      TesseraDeviceInfo d = scratch.Table.Devices[e];
      d.DeviceNumber = Shift(d.DeviceNumber, base);
      for (std::uint16_t i = 0; i < d.NumberOfDrives && i < kMaxDrives; ++i) {
        d.Drives[i] = Shift(d.Drives[i], base);
      }
      if (d.ParentDeviceNumber != kParentOfSplitLibrary && d.VirtualState == kVirtualStateVirtual) {
        d.ParentDeviceNumber = Shift(d.ParentDeviceNumber, base);
      }
      state.Table.Devices[base + e] = d;
    }
    state.Table.NumberOfDevices += scratch.Table.NumberOfDevices;
    state.Table.NumberOfVirtualDevices += scratch.Table.NumberOfVirtualDevices;
  }
  state.Table.ParentInfoApplied = 1;
  emulation::InitializeDeviceLocks(state);
  state.RunState = emulation::kRunStateActive;
}

}  // namespace tessera::bench
