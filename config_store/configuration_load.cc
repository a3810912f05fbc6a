#include "config_store/configuration_load.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "config_store/configuration_generation.h"
#include "config_store/device_discovery.h"
#include "config_store/device_profile.h"
#include "config_store/library_count.h"
#include "config_store/parent_library_repair.h"
#include "config_store/parent_records.h"
#include "config_store/trace_log.h"
#include "config_store/virtual_adapter_board.h"
#include "config_store/virtual_library_check.h"
#include "config_store/virtual_library_records.h"
#include "config_store/volume_tag_rules.h"
#include "platform/last_error.h"
#include "platform/registry_snapshot.h"

namespace tessera {
namespace {

constexpr DWORD kNoDevices = 1202;
constexpr DWORD kNoArray = 487;  // ERROR_INVALID_ADDRESS
constexpr std::size_t kDiscoveryRecordSize = offsetof(TesseraDeviceInfo, AdapterUid);
static_assert(kDiscoveryRecordSize == 154);

// Entries in use, never more than the array holds.
std::uint32_t EntriesInUse(const DeviceTable& table) {
  return std::min<std::uint32_t>(table.NumberOfDevices, kDeviceTableCapacity);
}

// The first entry in use whose DeviceNumber is `number`, or null.
TesseraDeviceInfo* FindDevice(DeviceTable* table, std::uint16_t number) {
  for (std::uint32_t i = 0; i < EntriesInUse(*table); ++i) {
    if (table->Devices[i].DeviceNumber == number) return &table->Devices[i];
  }
  return nullptr;
}

bool SameAddress(const TesseraDeviceInfo& a, const TesseraDeviceInfo& b) {
  return a.DeviceNumber == b.DeviceNumber && a.ScsiId == b.ScsiId && a.Board == b.Board &&
         a.Bus == b.Bus && a.Lun == b.Lun;
}

}  // namespace

DWORD UpdateVirtualLibraryInformation(DeviceTable* table, std::uint16_t* libraries) {
  if (table == nullptr || table->Devices == nullptr) return kNoArray;
  TraceLog("*** Update virtual library information.");
  *libraries = 0;

  std::uint16_t devices = 0;
  CountDevices(&devices);
  if (devices == 0) {
    TraceLog("*** No valid devices. Please configure libraries.");
    return kNoDevices;
  }
  TraceLog("*** Found %d DEVICES in the system", devices);
  table->NumberOfDevices = devices;
  table->SlotCountAnswered.reset();

  DWORD status = ERROR_SUCCESS;
  for (std::uint16_t i = 0; i < devices; ++i) {
    TesseraDeviceInfo record{};
    bool answered = false;
    ReadDeviceEntry(i, &record, &answered);  // an unreadable section leaves the entry zero
    if (i < kDeviceTableCapacity) table->SlotCountAnswered[i] = answered;
    TraceLog("*** DEVICE%d - %s", i, record.Description);
    TesseraDeviceInfo& entry = table->Devices[i];
    std::memcpy(&entry, &record, kDiscoveryRecordSize);
    char serial[32] = {};
    status = ReadDeviceSerialNumber(i, serial);
    if (status == ERROR_SUCCESS) std::memcpy(entry.SerialNumber, serial, sizeof serial);
  }

  std::uint16_t count = 0;
  CountLibraries(&count);
  if (count == 0) {
    TraceLog("*** No Library(ies) are virtualised.");
    return ERROR_SUCCESS;
  }
  TraceLog("*** %d libraries are virtualised.", count);
  *libraries = count;

  // The repair of a changed parent writes; it runs in the save's transaction
  // (RepairChangedParents), never in a load, so that a query leaves the
  // registry alone. The status of the last library's parent key decides.
  for (std::uint16_t n = 0; n < count; ++n) {
    char parent_serial[32] = {};
    status = ReadParentSerialNumber(n, parent_serial);
    if (status != ERROR_SUCCESS || IsSerialNumberZero(parent_serial)) continue;
    std::uint16_t parent = 0;
    status = ReadParentDeviceNumber(n, &parent);
  }
  return status;
}

DWORD ApplyVirtualLibraryRecords(std::span<const TesseraDeviceInfo> records, DeviceTable* table) {
  TraceLog("*** Update NT device information with Library device information");
  if (records.data() == nullptr || table == nullptr || table->Devices == nullptr) return kNoArray;
  for (std::uint32_t i = 0; i < EntriesInUse(*table); ++i) {
    TesseraDeviceInfo& entry = table->Devices[i];
    // A model the changer list flags after its split is still the split's:
    // its stored record decides what the entry is.
    if (entry.Type != kTypeTapeLibrary && entry.Type != kTypeFlaggedTapeLibrary) continue;
    auto match = std::find_if(records.begin(), records.end(),
                              [&](const TesseraDeviceInfo& r) { return SameAddress(r, entry); });
    if (match == records.end()) continue;
    TraceLog("*** Updating device%d ABSL[%d %d %d %d ]with Virtual Library information", i,
             entry.Board, entry.Bus, entry.ScsiId, entry.Lun);
    entry = *match;
  }
  return ERROR_SUCCESS;
}

DWORD ApplyParentLibraryInfo(std::uint16_t libraries, DeviceTable* table) {
  if (libraries == 0) {
    TraceLog("*** Virtual libraries not found.");
    return ERROR_SUCCESS;
  }
  if (table == nullptr || table->Devices == nullptr) return kNoArray;
  TraceLog("*** Update the device with parent library information");
  if (table->NumberOfDevices == 0) {
    TraceLog("*** Did not find any valid devices in the system");
    return ERROR_SUCCESS;
  }
  for (std::uint16_t n = 0; n < libraries; ++n) {
    TesseraDeviceInfo record{};
    std::uint16_t parent = 0;
    if (ReadParentDeviceNumber(n, &parent) != ERROR_SUCCESS) {
      TraceLog("*** Could not get parent device number for Library%d ", n);
      continue;
    }
    if (ReadParentDeviceInfo(n, &record) != ERROR_SUCCESS) {
      TraceLog("*** Could not get parent device info for Library%d ", n);
      continue;
    }
    TesseraDeviceInfo* entry = FindDevice(table, parent);
    if (entry == nullptr) continue;
    auto j = static_cast<int>(entry - table->Devices.get());
    TraceLog("*** DEVICE%d found to be parent of Library%d.", j, n);
    *entry = record;
    entry->VirtualState = kVirtualStateVirtualized;
    TraceLog("*** Marked DEVICE%d as VIRTUALIZED.", j);
    entry->ParentDeviceNumber = kParentOfSplitLibrary;
    TraceLog("*** Setting DEVICE%d parent device number to be %d.", j, kParentOfSplitLibrary);
  }
  table->ParentInfoApplied = 1;
  return ERROR_SUCCESS;
}

DWORD LoadConfiguration(DeviceTable* table) {
  TraceLog("*** Reading device information.");
  // Every read below sees one state of the registry, whatever other
  // processes save meanwhile. Without a snapshot (the thread is inside a
  // transaction of its own) the load reads as it goes.
  reg::ReadSnapshot snapshot;
  table->GenerationKnown = false;
  table->Generation = 0;

  if (snapshot.status() == ERROR_SUCCESS &&
      ReadConfigurationGeneration(&table->Generation) == ERROR_SUCCESS) {
    table->GenerationKnown = true;
  }
  return LoadInSnapshot(table);
}

DWORD LoadInSnapshot(DeviceTable* table) {
  table->Unservable.clear();
  table->VolumeTagRules.clear();
  table->Devices.reset(new (std::nothrow) TesseraDeviceInfo[kDeviceTableCapacity]());
  if (table->Devices == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return GetLastError();
  }

  std::uint16_t libraries = 0;
  if (DWORD status = UpdateVirtualLibraryInformation(table, &libraries); status != 0) {
    return status;
  }
  if (libraries == 0) return ERROR_SUCCESS;

  std::uint32_t total = 0;
  CountAllVirtualLibraries(&total);
  TraceLog("*** Total number of virtual devices that were created %d", total);

  // A damaged count must not size the read: more records than the table
  // has entries could never be laid over them.
  const std::size_t room = std::min<std::size_t>(total, kDeviceTableCapacity);
  std::unique_ptr<TesseraDeviceInfo[]> records(new (std::nothrow) TesseraDeviceInfo[room + 1]());
  if (records == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return GetLastError();
  }
  std::span<TesseraDeviceInfo> all(records.get(), room);

  table->NumberOfVirtualDevices = 0;
  std::vector<std::uint16_t> owners;  // the library key of each record kept
  for (std::uint16_t n = 0; n < libraries; ++n) {
    std::uint16_t read = 0;
    std::span<TesseraDeviceInfo> rest = all.subspan(table->NumberOfVirtualDevices);
    if (ReadVirtualLibraries(n, rest, &read) != ERROR_SUCCESS) {
      TraceLog("*** Failed to read virtual libraries for Library%d.", n);
    }
    if (std::uint16_t stored = 0;
        ReadVirtualLibraryCount(n, &stored) == ERROR_SUCCESS && read < stored && read < rest.size()) {
      table->Unservable.push_back(
          {0xFFFF, n,
           "Library" + std::to_string(n) + ": " + std::to_string(stored - read) + " of its " +
               std::to_string(stored) + " virtual library records cannot be read"});
    }
    for (const TesseraDeviceInfo& record : rest.first(read)) {
      std::string rule;
      if (ReadVolumeTagRule(n, record.DeviceNumber, &rule) == ERROR_SUCCESS && !rule.empty()) {
        table->VolumeTagRules[record.DeviceNumber] = std::move(rule);
      }
    }
    const std::size_t kept = SetAsideUnservable(n, rest.first(read), table);
    owners.insert(owners.end(), kept, n);
    table->NumberOfVirtualDevices += static_cast<std::uint32_t>(kept);
  }
  if (total != table->NumberOfVirtualDevices) {
    TraceLog("*** Number of virtual libraries found and read are NOT the same");
  }

  const std::span<const TesseraDeviceInfo> kept = all.first(table->NumberOfVirtualDevices);
  ApplyVirtualLibraryRecords(kept, table);
  ApplyParentLibraryInfo(libraries, table);
  const std::size_t refused = table->Unservable.size();
  CheckLaidOverRecords(kept, owners, table);
  table->NumberOfVirtualDevices -= static_cast<std::uint32_t>(table->Unservable.size() - refused);
  records.reset();
  // The virtual adapter's board as it is now, not as it was at the split:
  // adapters may have come or gone since. The next save writes it.
  if (const std::optional<std::uint16_t> board = VirtualAdapterBoard()) {
    AlignVirtualLibraryBoards(table, *board);
  }
  return ERROR_SUCCESS;
}

}  // namespace tessera
