/*
 * Builds in memory the device table of one physical library and the virtual libraries cut from it.
 * BuildSplitLibrary fills entry 0 first, because the virtual entries copy its description and
 * serial number, then optionally the element maps, then the locks, and sets the run state last.
 * Slot numbers count from 0 within the physical library, while the maps hold element addresses.
 */
#include "emulation/testing/split_library.h"

#include <algorithm>
#include <cstring>

namespace tessera::emulation::testing {
namespace {

// Pads with zeros and cuts longer text; text that fills the field leaves no terminating zero.
void SetText(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The copy has no bound of its own, so the list must fit in Drives.
void SetDrives(TesseraDeviceInfo& d, const std::vector<std::uint16_t>& drives) {
  d.NumberOfDrives = static_cast<std::uint16_t>(drives.size());
  std::copy(drives.begin(), drives.end(), d.Drives);
}

}  // namespace

std::vector<VirtualLibraryLayout> TwoWaySplit() { return {{0, 0, 5, {5, 7}}, {1, 5, 9, {6, 8}}}; }

std::vector<VirtualLibraryLayout> ThreeWaySplit() {
  return {{0, 0, 3, {5}}, {1, 3, 6, {6, 7}}, {2, 6, 9, {8}}};
}

// With drives 5 to 8 the first virtual library is entry 9 and the second entry 10. The drive list
// must not be empty, since the largest number is read from it.
std::uint32_t VirtualLibraryIndex(const PhysicalLibraryLayout& p, std::size_t i) {
  const std::uint16_t last_drive = *std::max_element(p.drives.begin(), p.drives.end());
  return last_drive + 1 + static_cast<std::uint32_t>(i);
}

void BuildSplitLibrary(EmulatorState& state, const PhysicalLibraryLayout& p,
                       const std::vector<VirtualLibraryLayout>& virtual_libraries,
                       bool maps_built) {
  // Replacing the array invalidates pointers into the old table. The new entries are
  // value-initialized.
  state.Table.Devices = std::make_unique<TesseraDeviceInfo[]>(kDeviceTableCapacity);
  TesseraDeviceInfo* t = state.Table.Devices.get();
  const std::uint32_t first_vl = VirtualLibraryIndex(p, 0);
  // Device numbers equal table indexes, which lets a drive's number index the table below.
  for (std::uint32_t i = 0; i < first_vl + virtual_libraries.size(); ++i) t[i].DeviceNumber = i;

  TesseraDeviceInfo& pl = t[0];
  pl.Board = p.absl.Board;
  pl.Bus = p.absl.Bus;
  pl.ScsiId = p.absl.ScsiId;
  pl.Lun = p.absl.Lun;
  pl.Type = kTypeTapeLibrary;
  pl.CleaningTapeSlot = p.cleaning_slot;
  SetText(pl.Description, sizeof(pl.Description), "TESSIM  LIBRARY-10      0100");
  SetDrives(pl, p.drives);
  pl.NumberOfSlots = p.slots;
  SetText(pl.SerialNumber, sizeof(pl.SerialNumber), p.serial);
  pl.VirtualState = kVirtualStateVirtualized;
  pl.ParentDeviceNumber = kParentOfSplitLibrary;
  for (std::uint16_t drive : p.drives) t[drive].Type = 1;

  for (std::size_t k = 0; k < virtual_libraries.size(); ++k) {
    const VirtualLibraryLayout& v = virtual_libraries[k];
    TesseraDeviceInfo& vl = t[first_vl + k];
    vl.Board = 3;
    vl.ScsiId = v.scsi_id;
    vl.Type = kTypeTapeLibrary;
    std::memcpy(vl.Description, pl.Description, sizeof(vl.Description));
    SetDrives(vl, v.drives);
    // Both ends are inclusive: slots 5 to 9 make 5 slots.
    vl.NumberOfSlots = static_cast<std::uint16_t>(v.ending_slot - v.starting_slot + 1);
    // Counted within the virtual library, its last slot: 5 for A with 6 slots, 4 for B with 5.
    vl.CleaningTapeSlot =
        p.cleaning_slot == kNoCleaningSlot ? kNoCleaningSlot : vl.NumberOfSlots - 1;
    std::memcpy(vl.SerialNumber, pl.SerialNumber, sizeof(vl.SerialNumber));
    MakeVirtualSerialNumber(v.scsi_id, vl.SerialNumber);
    SetText(vl.AdapterUid, sizeof(vl.AdapterUid), kAdapterUid);
    vl.VirtualState = kVirtualStateVirtual;
    vl.ParentDeviceNumber = 0;
    vl.StartingSlotNo = v.starting_slot;
    vl.EndingSlotNo = v.ending_slot;
  }
  state.Table.NumberOfDevices = first_vl + static_cast<std::uint32_t>(virtual_libraries.size());
  state.Table.NumberOfVirtualDevices = static_cast<std::uint32_t>(virtual_libraries.size());
  state.Table.ParentInfoApplied = 1;

  if (maps_built) {
    pl.MapPickers = 1;
    pl.MapPea = kPickerAddress;
    pl.MapSlots = p.slots;
    pl.MapStartingSea = kFirstSlot;
    pl.MapEndingSea = static_cast<std::uint16_t>(kFirstSlot + p.slots - 1);
    pl.MapIeElements = kMailSlots;
    pl.MapIea = kFirstMailSlot;
    pl.MapDrives = static_cast<std::uint16_t>(p.drives.size());
    pl.MapDea = kFirstDrive;
    std::uint16_t next_dea = kFirstDrive;
    for (std::size_t k = 0; k < virtual_libraries.size(); ++k) {
      TesseraDeviceInfo& vl = t[first_vl + k];
      vl.MapPickers = 1;
      vl.MapPea = kPickerAddress;
      vl.MapSlots = vl.NumberOfSlots;
      // These are physical slot addresses, so B's slots 5 to 9 become 0x25 to 0x29.
      vl.MapStartingSea = static_cast<std::uint16_t>(kFirstSlot + vl.StartingSlotNo);
      vl.MapEndingSea = static_cast<std::uint16_t>(kFirstSlot + vl.EndingSlotNo);
      vl.MapIeElements = kMailSlots;
      vl.MapIea = kFirstMailSlot;
      vl.MapDrives = vl.NumberOfDrives;
      // Drive addresses run on from one virtual library to the next: A's two drives get 0x01 and
      // 0x02, B's start at 0x03. They differ from the physical ones, as A's second drive is device
      // 7, the third physical drive.
      vl.MapDea = next_dea;
      vl.MinDrives = 1;
      vl.MaxDrives = vl.NumberOfDrives;
      next_dea = static_cast<std::uint16_t>(next_dea + vl.NumberOfDrives);
    }
  }
  InitializeDeviceLocks(state);
  if (maps_built) {
    // RunTime[0] is used only after InitializeDeviceLocks, and its lock is held while the maps are
    // marked as read.
    platform::CriticalSectionLock hold(state.RunTime[0]->Lock);
    MarkMapsRead(state, 0);
  }
  state.RunState = kRunStateActive;
}

}  // namespace tessera::emulation::testing
