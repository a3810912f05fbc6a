#include "config_api/create_virtual_library.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "config_api/configuration_limits.h"
#include "config_api/result_codes.h"
#include "config_store/trace_log.h"
#include "config_store/virtual_adapter_board.h"
#include "platform/win32_types.h"

namespace tessera::partcfg {
namespace {

std::span<const std::uint16_t> DriveList(const TesseraDeviceInfo& entry) {
  return {entry.Drives, std::min<std::size_t>(entry.NumberOfDrives, kMaxDrives)};
}

bool Contains(std::span<const std::uint16_t> list, std::uint16_t drive) {
  return std::find(list.begin(), list.end(), drive) != list.end();
}

// Begins a split of the tape library n. 0, or the refusal (then no split
// begins).
std::uint32_t BeginSplit(PartcfgState& state, std::uint16_t n) {
  SetupContext& context = state.Context;
  SplitState& split = state.Split;
  split.GivenDrives.fill(0);
  split.NumberOfGivenDrives = 0;

  TesseraDeviceInfo* library = nullptr;
  if (context.ParentCopy != nullptr) {
    const std::uint32_t used = DevicesInUse(context);
    for (std::uint32_t i = 0; i < used; ++i) {
      TesseraDeviceInfo& entry = context.Table.Devices[i];
      if (entry.DeviceNumber == n && entry.VirtualState == kVirtualStateOrdinary) {
        library = &entry;
        break;
      }
    }
  }
  // Only tape libraries split. Save, load and delete know virtual libraries
  // of plain tape libraries only, so a flagged library's split would be lost.
  if (library != nullptr && library->Type == kTypeFlaggedTapeLibrary) {
    TraceLog("*** Library %d is flagged by the changer list and cannot be split.", n);
    return kResultNotProperlyConfigured;
  }
  if (library == nullptr || library->Type != kTypeTapeLibrary) {
    TraceLog("*** device not found");
    return kResultDeviceNotFound;
  }

  context.SplitParent = n;
  context.SplitInProgress = true;
  *context.ParentCopy = *library;

  // The virtual adapter's own port, never a physical adapter's; untouched
  // when the device map cannot be read.
  if (const std::optional<std::uint16_t> board = VirtualAdapterBoard()) {
    context.VirtualBoard = *board;
  }
  context.VirtualBus = 0;
  context.VirtualScsiId = 0;
  context.VirtualLun = 0;

  split.SlotsLeft = context.ParentCopy->NumberOfSlots;
  library->MapSlots = split.SlotsLeft;
  split.NextStartingSlot = 0;
  return 0;
}

// The drives asked for must be among those the library has left, each once;
// otherwise one drive would serve two virtual libraries.
std::uint32_t CheckRequestedDrives(const TesseraDeviceInfo& library,
                                   std::span<const std::uint16_t> wanted) {
  const std::span<const std::uint16_t> left = DriveList(library);
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    if (!Contains(left, wanted[k])) {
      TraceLog("*** Drive %d is not a remaining drive of the library.", wanted[k]);
      return kResultNoMatchingDevice;
    }
    if (Contains(wanted.first(k), wanted[k])) {
      TraceLog("*** Drive %d is assigned twice.", wanted[k]);
      return kResultNoMatchingDevice;
    }
  }
  return 0;
}

// A nonzero word at offset 130 asks for slot counts in multiples of it. Only
// a virtual library that leaves slots behind is rounded (down, to at least
// one multiple), and only while the rounded count still leaves slots, so the
// drives and the slots of the library still run out together.
void RoundSlotCount(const TesseraDeviceInfo& library, std::uint16_t drives_left,
                    TesseraDeviceInfo* request) {
  const std::uint16_t multiple = library.Reserved130;
  if (multiple == 0 || drives_left == 0) return;
  const std::uint16_t asked = request->NumberOfSlots;
  const std::uint16_t rounded = std::max<std::uint16_t>(multiple, asked - asked % multiple);
  if (rounded == asked || rounded >= library.NumberOfSlots) return;
  request->NumberOfSlots = rounded;
  TraceLog("*** Number of slots for this library has been changed to %d", rounded);
}

// Each virtual library whose run ends before the library's last
// slot gets the shared cleaning slot appended as its own last slot.
void ShareCleaningSlot(SetupContext& context) {
  const TesseraDeviceInfo& parent = *context.ParentCopy;
  if (parent.CleaningTapeSlot == kNoCleaningSlot) return;
  const int last_slot = parent.NumberOfSlots - 1;
  const std::uint32_t used = DevicesInUse(context);
  for (std::uint32_t i = 0; i < used; ++i) {
    TesseraDeviceInfo& entry = context.Table.Devices[i];
    if (entry.ParentDeviceNumber != parent.DeviceNumber ||
        entry.VirtualState != kVirtualStateVirtual) {
      continue;
    }
    if (entry.EndingSlotNo < last_slot) {
      ++entry.NumberOfSlots;
      ++entry.EndingSlotNo;
    }
    entry.CleaningTapeSlot = entry.NumberOfSlots - 1;
  }
}

// The library has given out all its drives and slots: it is VIRTUALIZED with
// all of them again.
void CompleteSplit(PartcfgState& state, std::uint16_t parent_number) {
  SetupContext& context = state.Context;
  ShareCleaningSlot(context);
  const std::uint32_t used = DevicesInUse(context);
  for (std::uint32_t i = 0; i < used; ++i) {
    TesseraDeviceInfo& entry = context.Table.Devices[i];
    if (entry.DeviceNumber != parent_number) continue;
    state.Split.NextStartingSlot = 0;
    entry = *context.ParentCopy;
    entry.VirtualState = kVirtualStateVirtualized;
    context.SplitInProgress = false;
    break;
  }
}

void TraceNewLibrary(const SetupContext& context, const TesseraDeviceInfo& made) {
  TraceLog("*** Virtual Library ABSL [ %d %d %d %d ] is DEVICE %d", made.Board, made.Bus,
           made.ScsiId, made.Lun, made.DeviceNumber);
  TraceLog("*** Parent device no: %d", made.ParentDeviceNumber);
  TraceLog("*** Number of drives: %d ", made.NumberOfDrives);
  TraceLog("*** Displays starting slot as: %d", made.DisplayStartingSlot);
  TraceLog("*** Number of Slots: %d. Range[ %d - %d ]. Cleaning slot: %d", made.NumberOfSlots,
           made.StartingSlotNo, made.EndingSlotNo, made.CleaningTapeSlot);
  TraceLog("*** There are %d devices of which %d are virtual devices",
           context.Table.NumberOfDevices, context.Table.NumberOfVirtualDevices);
}

}  // namespace

std::uint16_t AssignScsiId(const SetupContext& context) {
  const std::uint32_t used = DevicesInUse(context);
  for (std::uint16_t id = 0;; ++id) {
    if (id == kInitiatorScsiId) continue;
    bool taken = false;
    for (std::uint32_t i = 0; i < used && !taken; ++i) {
      const TesseraDeviceInfo& entry = context.Table.Devices[i];
      taken = entry.VirtualState == kVirtualStateVirtual && entry.Type == kTypeTapeLibrary &&
              entry.ScsiId == id;
    }
    // At most kDeviceTableCapacity entries, so a free id lies below that.
    if (!taken) return id;
  }
}

std::uint32_t CreateVirtualLibrary(PartcfgState& state, std::uint32_t device_number,
                                   TesseraDeviceInfo* request) {
  SetupContext& context = state.Context;
  SplitState& split = state.Split;
  const auto n = static_cast<std::uint16_t>(device_number);

  TraceLog("*** Create virtual library for changer %d", n);
  if (request == nullptr) {
    TraceLog("*** Invalid memory passed.");
    return kResultNoRecord;
  }
  if (request->NumberOfDrives == 0) {
    TraceLog("*** Assign at least one drive.");
    return kResultNoDrive;
  }
  if (request->NumberOfSlots == 0) {
    TraceLog("*** Assign at least one slot.");
    return kResultNoSlot;
  }
  if (!context.SplitInProgress) {
    if (const std::uint32_t refused = BeginSplit(state, n); refused != 0) return refused;
  }
  if (n != context.SplitParent) {
    TraceLog("*** Device number different. Configure one changer at a time.");
    return kResultOtherLibrarySplit;
  }
  // A changed Close released the table while a split was under way.
  if (context.ParentCopy == nullptr || n >= DevicesInUse(context)) {
    TraceLog("*** device not found");
    return kResultDeviceNotFound;
  }

  TesseraDeviceInfo& library = context.Table.Devices[n];
  if (library.NumberOfDrives < request->NumberOfDrives || request->NumberOfDrives > kMaxDrives) {
    TraceLog("*** Maximum number of drives exceeded");
    return kResultTooManyDrives;
  }
  const std::uint16_t drives_left = library.NumberOfDrives - request->NumberOfDrives;
  if (library.NumberOfSlots < request->NumberOfSlots) {
    TraceLog("*** Maximum number of slots exceeded");
    return kResultTooManySlots;
  }
  const std::uint16_t slots_left = library.NumberOfSlots - request->NumberOfSlots;
  if ((drives_left == 0) != (slots_left == 0)) {
    TraceLog("*** All drives and all slots need to be assigned");
    return kResultDrivesAndSlotsApart;
  }
  const std::span<const std::uint16_t> wanted(request->Drives, request->NumberOfDrives);
  if (const std::uint32_t refused = CheckRequestedDrives(library, wanted); refused != 0) {
    return refused;
  }
  if (context.Table.NumberOfDevices >= kDeviceTableCapacity) {
    TraceLog("*** The device table is full.");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (const std::optional<std::string> refusal =
          LimitRefusal(context.Table, *context.ParentCopy, wanted, split.NextStartingSlot,
                       request->NumberOfSlots)) {
    TraceLog("*** Refused: %s.", refusal->c_str());
    return kResultLimitReached;
  }

  // The new record: a copy of the library as it was before the split.
  TesseraDeviceInfo made = *request;
  RoundSlotCount(library, drives_left, &made);
  const std::uint16_t drive_count = made.NumberOfDrives;
  const std::uint16_t slot_count = made.NumberOfSlots;
  std::uint16_t drives[kMaxDrives] = {};
  std::copy_n(made.Drives, drive_count, drives);

  context.VirtualScsiId = AssignScsiId(context);
  made = *context.ParentCopy;
  TraceLog("*** Finding the next device number...");
  made.DeviceNumber = static_cast<std::uint16_t>(context.Table.NumberOfDevices);
  made.Board = context.VirtualBoard;
  made.Bus = 0;
  made.ScsiId = context.VirtualScsiId;
  made.Lun = 0;
  made.NumberOfDrives = drive_count;
  std::copy_n(drives, kMaxDrives, made.Drives);
  made.NumberOfSlots = slot_count;
  made.VirtualState = kVirtualStateVirtual;
  made.ParentDeviceNumber = context.ParentCopy->DeviceNumber;
  made.StartingSlotNo = split.NextStartingSlot;
  made.EndingSlotNo = split.NextStartingSlot + slot_count - 1;
  made.CleanMode = 1;  // shared
  made.CleanModeSlot = context.ParentCopy->CleaningTapeSlot;

  // The library's entry keeps what is left.
  if (split.SlotsLeft != 0) split.SlotsLeft -= slot_count;
  std::copy_n(drives, drive_count, split.GivenDrives.begin() + split.NumberOfGivenDrives);
  split.NumberOfGivenDrives += drive_count;
  split.NextStartingSlot += slot_count;

  library.NumberOfSlots = split.SlotsLeft;
  std::fill(std::begin(library.Drives), std::end(library.Drives), 0);
  library.NumberOfDrives = 0;
  const std::span<const std::uint16_t> given(split.GivenDrives.data(), split.NumberOfGivenDrives);
  for (const std::uint16_t drive : DriveList(*context.ParentCopy)) {
    if (!Contains(given, drive)) library.Drives[library.NumberOfDrives++] = drive;
  }

  // Appended; only the table entry gets the virtual serial number.
  TesseraDeviceInfo& entry = context.Table.Devices[context.Table.NumberOfDevices];
  entry = made;
  MakeVirtualSerialNumber(made.ScsiId, entry.SerialNumber);
  ++context.Table.NumberOfDevices;
  ++context.Table.NumberOfVirtualDevices;
  // A number freed by a deletion in this context keeps no rule of before.
  context.Table.VolumeTagRules.erase(entry.DeviceNumber);

  if (drives_left == 0 && slots_left == 0) CompleteSplit(state, made.ParentDeviceNumber);

  *request = made;
  TraceNewLibrary(context, made);
  state.ConfigurationChanged = true;
  return 0;
}

}  // namespace tessera::partcfg
