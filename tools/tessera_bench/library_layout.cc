/*
 * Turns a list of PhysicalSpec values into everything the benchmark needs to agree on: the text
 * passed between processes, the simulator's description files, the addresses a sender uses and the
 * emulator's device table. These are computed separately from the same few numbers, so a change to
 * how slots, drives or SCSI ids are shared out has to be made in PhysicalLibraryDescription,
 * VirtualLibraries and AppendLibrary alike. SCSI ids run on from one library to the next, which
 * makes an id also the index into the result of VirtualLibraries.
 */
#include "tools/tessera_bench/library_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "platform/driver_buffer.h"

namespace tessera::bench {
namespace {

constexpr std::uint16_t kPicker = 0x0000;
constexpr std::uint16_t kFirstDrive = 0x0001;

// Room for `elements` descriptors with volume tags and identifiers, within
// what one request record can carry; never less than the old fixed 8 KiB.
std::uint32_t ElementStatusLength(std::uint32_t elements) {
  // The lower bound holds up to 84 elements (64 + 84 * 96 = 8128, raised to 8192); 85 elements
  // give 8224. The upper bound keeps the answer inside the data area of a request record.
  return std::clamp<std::uint32_t>(64 + elements * 96, 8192, kDriverDataCapacity);
}

// Adds up the virtual libraries of the libraries before `k`. In the standard layout, k = 2 gives 8
// + 2 = 10.
std::uint8_t FirstTargetOf(const Layout& layout, std::size_t k) {
  std::size_t id = 0;
  for (std::size_t i = 0; i < k; ++i) id += layout.libraries[i].virtual_libraries;
  return static_cast<std::uint8_t>(id);
}

// Fills a fixed-width field: shorter text is padded with zeros, longer text is cut at `size`, and
// text that fills the field has no terminator.
void SetText(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Entries of one physical library: the library (0), its drives (1..D), its
// virtual libraries (D+1...), with element maps as MODE SENSE makes them.
// Virtual element addresses are the physical ones.
void AppendLibrary(const PhysicalSpec& p, std::size_t k, const emulation::Absl& absl,
                   std::uint8_t first_target, DeviceTable& table) {
  // The current count is the next free entry, so libraries must be appended in order. In the
  // standard layout library 0 takes entry 0, drives 1-8 and virtual libraries 9-16; library 1 then
  // starts at 17, with its virtual libraries from 26.
  const std::uint32_t base = table.NumberOfDevices;
  const std::uint32_t first_vl = base + 1 + p.drives;
  const std::uint32_t end = first_vl + static_cast<std::uint32_t>(p.virtual_libraries);
  // Checked before the first write, because the table's array has exactly this capacity.
  if (end > kDeviceTableCapacity) throw std::invalid_argument("the layout overfills the table");
  TesseraDeviceInfo* t = table.Devices.get();
  for (std::uint32_t i = base; i < end; ++i) {
    t[i] = TesseraDeviceInfo{};
    t[i].DeviceNumber = static_cast<std::uint16_t>(i);
  }
  TesseraDeviceInfo& pl = t[base];
  pl.Board = absl.Board;
  pl.Bus = absl.Bus;
  pl.ScsiId = absl.ScsiId;
  pl.Lun = absl.Lun;
  pl.Type = kTypeTapeLibrary;
  // An index counted from zero, not an element address: with 25 slots it is 24, which is element
  // 0x0038 when the slots start at 0x0020.
  pl.CleaningTapeSlot = static_cast<std::uint16_t>(p.slots - 1);
  SetText(pl.Description, sizeof(pl.Description), "TESSIM  LIBRARY-10      0100");
  pl.NumberOfDrives = p.drives;
  for (std::uint16_t d = 0; d < p.drives; ++d) {
    // Drives are listed by their entry number in the table, not by element address. The virtual
    // libraries below refer to these same drive entries.
    pl.Drives[d] = static_cast<std::uint16_t>(base + 1 + d);
    t[base + 1 + d].Type = 1;
  }
  pl.NumberOfSlots = p.slots;
  SetText(pl.SerialNumber, sizeof(pl.SerialNumber), PhysicalLibrarySerial(k));
  pl.VirtualState = kVirtualStateVirtualized;
  pl.ParentDeviceNumber = kParentOfSplitLibrary;
  pl.MapPickers = 1;
  pl.MapPea = kPicker;
  pl.MapSlots = p.slots;
  pl.MapStartingSea = p.first_slot;
  pl.MapEndingSea = static_cast<std::uint16_t>(p.first_slot + p.slots - 1);
  pl.MapIeElements = kMailSlots;
  pl.MapIea = p.first_mail;
  pl.MapDrives = p.drives;
  pl.MapDea = kFirstDrive;

  for (std::size_t j = 0; j < p.virtual_libraries; ++j) {
    TesseraDeviceInfo& vl = t[first_vl + j];
    vl.Board = 3;
    vl.ScsiId = static_cast<std::uint16_t>(first_target + j);
    vl.Type = kTypeTapeLibrary;
    std::memcpy(vl.Description, pl.Description, sizeof(vl.Description));
    vl.NumberOfDrives = p.drives_per_virtual;
    const auto first_drive = static_cast<std::uint16_t>(j * p.drives_per_virtual);
    for (std::uint16_t d = 0; d < p.drives_per_virtual; ++d) {
      vl.Drives[d] = static_cast<std::uint16_t>(base + 1 + first_drive + d);
    }
    // Slot numbers here count from zero within the physical library. With three slots each,
    // virtual library 2 starts at 6 and ends at 9, four slots in all; its map runs from 0x0026 to
    // 0x0029, and its cleaning slot is index 3 of its own.
    const auto starting = static_cast<std::uint16_t>(j * p.slots_per_virtual);
    vl.StartingSlotNo = starting;
    // One slot more than its own: the stand-in for the cleaning slot.
    vl.EndingSlotNo = static_cast<std::uint16_t>(starting + p.slots_per_virtual);
    vl.NumberOfSlots = static_cast<std::uint16_t>(p.slots_per_virtual + 1);
    vl.CleaningTapeSlot = static_cast<std::uint16_t>(vl.NumberOfSlots - 1);
    // The parent's serial number has to be in the field before the next call, which is given that
    // field together with the SCSI id.
    std::memcpy(vl.SerialNumber, pl.SerialNumber, sizeof(vl.SerialNumber));
    MakeVirtualSerialNumber(vl.ScsiId, vl.SerialNumber);
    SetText(vl.AdapterUid, sizeof(vl.AdapterUid), kAdapterUid);
    vl.VirtualState = kVirtualStateVirtual;
    vl.ParentDeviceNumber = static_cast<std::uint16_t>(base);
    vl.MapPickers = 1;
    vl.MapPea = kPicker;
    vl.MapSlots = vl.NumberOfSlots;
    vl.MapStartingSea = static_cast<std::uint16_t>(p.first_slot + vl.StartingSlotNo);
    vl.MapEndingSea = static_cast<std::uint16_t>(p.first_slot + vl.EndingSlotNo);
    vl.MapIeElements = kMailSlots;
    vl.MapIea = p.first_mail;
    vl.MapDrives = vl.NumberOfDrives;
    vl.MapDea = static_cast<std::uint16_t>(kFirstDrive + first_drive);
    vl.MinDrives = 1;
    vl.MaxDrives = vl.NumberOfDrives;
  }
  // Moves the free position on for the next library, and is left until its entries are filled in.
  table.NumberOfDevices = end;
  table.NumberOfVirtualDevices += static_cast<std::uint32_t>(p.virtual_libraries);
}

}  // namespace

Layout StandardLayout() {
  Layout layout;
  for (std::size_t k = 0; k < 4; ++k) {
    PhysicalSpec p;
    p.virtual_libraries = k == 0 ? 8 : 2;
    layout.libraries.push_back(p);
  }
  return layout;
}

// Division rounds down, and what is left over belongs to no virtual library. For example, 100
// slots and 8 drives among 4 give 2 drives and 99 / 4 = 24 slots each, leaving 3 slots besides the
// cleaning slot. Fewer than 0x40 drives keeps the last drive address below the mail slots at
// 0x0040, and the sum test keeps the last slot address within 16 bits.
std::optional<Layout> ScalingLayout(std::uint16_t slots, std::uint16_t drives,
                                    std::size_t virtual_libraries) {
  // The last slot holds the cleaning cartridge and is nobody's own.
  if (virtual_libraries == 0 || drives < virtual_libraries || slots < virtual_libraries + 1 ||
      drives > kMaxDrives || std::uint32_t{0x0100} + slots > 0x10000 || drives >= 0x40) {
    return std::nullopt;
  }
  PhysicalSpec p;
  p.drives = drives;
  p.slots = slots;
  p.first_mail = 0x0040;
  p.first_slot = 0x0100;
  p.virtual_libraries = virtual_libraries;
  p.drives_per_virtual = static_cast<std::uint16_t>(drives / virtual_libraries);
  p.slots_per_virtual = static_cast<std::uint16_t>((slots - 1) / virtual_libraries);
  return Layout{{p}};
}

std::string FormatLayout(const Layout& layout) {
  std::string text;
  for (const PhysicalSpec& p : layout.libraries) {
    if (!text.empty()) text += ';';
    char item[128];
    // All numbers are decimal and in the order ParseLayout reads them; library 0 of the standard
    // layout becomes "8,25,16,32,8,1,3". The two formats must change together.
    std::snprintf(item, sizeof item, "%u,%u,%u,%u,%zu,%u,%u", p.drives, p.slots, p.first_mail,
                  p.first_slot, p.virtual_libraries, p.drives_per_virtual, p.slots_per_virtual);
    text += item;
  }
  return text;
}

std::optional<Layout> ParseLayout(const std::string& text) {
  Layout layout;
  std::istringstream items(text);
  std::string item;
  std::size_t targets = 0;
  while (std::getline(items, item, ';')) {
    unsigned drives, slots, mail, first_slot, dpv, spv;
    std::size_t vlibs;
    char extra;
    // The trailing %c catches anything after the seventh number: it would make the count 8. An
    // empty item between two semicolons fails as well.
    if (std::sscanf(item.c_str(), "%u,%u,%u,%u,%zu,%u,%u%c", &drives, &slots, &mail, &first_slot,
                    &vlibs, &dpv, &spv, &extra) != 7) {
      return std::nullopt;
    }
    // Every virtual library within the library, and ids within the adapter.
    if (drives > kMaxDrives || dpv == 0 || slots == 0 || slots > 0xF000 || vlibs == 0 ||
        vlibs * dpv > drives || vlibs * spv > slots - 1u || mail > 0xF000 || first_slot > 0xF000) {
      return std::nullopt;
    }
    targets += vlibs;
    // The total over all libraries counts. Up to 14 are accepted, which is what the standard
    // layout has, so kEmptyTarget stays free for AdapterRoundTrip.
    if (targets >= kEmptyTarget) return std::nullopt;
    layout.libraries.push_back({static_cast<std::uint16_t>(drives),
                                static_cast<std::uint16_t>(slots), static_cast<std::uint16_t>(mail),
                                static_cast<std::uint16_t>(first_slot), vlibs,
                                static_cast<std::uint16_t>(dpv), static_cast<std::uint16_t>(spv)});
  }
  if (layout.libraries.empty()) return std::nullopt;
  return layout;
}

std::string PhysicalLibrarySerial(std::size_t k) { return "BENCHLIB" + std::to_string(k); }

std::string PhysicalLibraryDescription(const Layout& layout, std::size_t k) {
  const PhysicalSpec& p = layout.libraries.at(k);
  char line[160];
  std::string d = "vendor SIMLIB\nproduct BENCH LIBRARY\nrevision 1.00\n";
  d += "serial " + PhysicalLibrarySerial(k) + "\n";
  std::snprintf(line, sizeof line,
                "transport 1 0x0000\ndata_transfer %u 0x0001\nimport_export %u 0x%04X\n"
                "storage %u 0x%04X\n",
                p.drives, kMailSlots, p.first_mail, p.slots, p.first_slot);
  d += line;
  for (std::size_t j = 0; j < p.virtual_libraries; ++j) {
    // The same address VirtualLibraries gives as the first slot, so a sender's first move finds a
    // cartridge there. For k = 0 and j = 2 in the standard layout the line reads "cartridge 0x0026
    // B0V020".
    const unsigned slot = p.first_slot + p.slots_per_virtual * j;
    std::snprintf(line, sizeof line, "cartridge 0x%04X B%zuV%02zu0\n", slot, k, j);
    d += line;
  }
  std::snprintf(line, sizeof line, "cleaning 0x%04X CLN00%zu\n", p.first_slot + p.slots - 1u, k);
  d += line;
  d += "move_time_ms 0\ninitialize_time_ms 0\n";
  return d;
}

std::vector<VirtualLibrary> VirtualLibraries(const Layout& layout) {
  std::vector<VirtualLibrary> out;
  for (std::size_t k = 0; k < layout.libraries.size(); ++k) {
    const PhysicalSpec& p = layout.libraries[k];
    for (std::size_t j = 0; j < p.virtual_libraries; ++j) {
      VirtualLibrary v;
      v.target_id = static_cast<std::uint8_t>(FirstTargetOf(layout, k) + j);
      v.physical = k;
      // Virtual element addresses are the physical ones (see AppendLibrary).
      v.physical_slot = static_cast<std::uint16_t>(p.first_slot + p.slots_per_virtual * j);
      v.physical_drive = static_cast<std::uint16_t>(kFirstDrive + p.drives_per_virtual * j);
      v.slot = v.physical_slot;
      v.drive = v.physical_drive;
      v.elements = 1u + p.drives_per_virtual + kMailSlots + p.slots_per_virtual + 1u;
      v.res_length = ElementStatusLength(v.elements);
      v.physical_res_length = ElementStatusLength(p.elements());
      out.push_back(v);
    }
  }
  return out;
}

std::vector<VirtualLibrary> OnePhysicalLibrary(const Layout& layout, std::size_t senders) {
  std::vector<VirtualLibrary> all = VirtualLibraries(layout);
  // Library 0 comes first in the list, so cutting it short leaves only that library's. The result
  // is shorter than `senders` when library 0 has fewer, and an empty layout throws from at().
  all.resize(std::min(senders, layout.libraries.at(0).virtual_libraries));
  return all;
}

std::vector<VirtualLibrary> FourPhysicalLibraries(const Layout& layout, std::size_t senders) {
  const std::vector<VirtualLibrary> all = VirtualLibraries(layout);
  std::vector<VirtualLibrary> out;
  // Each round takes one virtual library from each physical library that still has one. Two rounds
  // at most, so at most two senders share a library, and the result can be shorter than `senders`.
  for (std::size_t round = 0; out.size() < senders && round < 2; ++round) {
    for (std::size_t k = 0; k < layout.libraries.size() && out.size() < senders; ++k) {
      if (round < layout.libraries[k].virtual_libraries) {
        out.push_back(all[FirstTargetOf(layout, k) + round]);
      }
    }
  }
  return out;
}

void BuildDeviceTable(const Layout& layout, emulation::EmulatorState& state,
                      std::span<const emulation::Absl> physical) {
  // Checked before `state` is touched, so a mismatch leaves it as it was.
  if (physical.size() != layout.libraries.size()) {
    throw std::invalid_argument("one address for each physical library of the layout is needed");
  }
  state.Table.Devices = std::make_unique<TesseraDeviceInfo[]>(kDeviceTableCapacity);
  // AppendLibrary adds to both counts, so they have to start from zero when `state` held a table
  // before.
  state.Table.NumberOfDevices = 0;
  state.Table.NumberOfVirtualDevices = 0;
  for (std::size_t k = 0; k < layout.libraries.size(); ++k) {
    AppendLibrary(layout.libraries[k], k, physical[k], FirstTargetOf(layout, k), state.Table);
  }
  state.Table.ParentInfoApplied = 1;
  emulation::InitializeDeviceLocks(state);
  // Set last, once the table and the locks are in place.
  state.RunState = emulation::kRunStateActive;
}

}  // namespace tessera::bench
