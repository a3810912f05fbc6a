#include "config_store/configuration_save.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config_store/configuration_generation.h"
#include "config_store/delete_registry_tree.h"
#include "config_store/device_profile.h"
#include "config_store/former_virtual_sections.h"
#include "config_store/library_count.h"
#include "config_store/library_keys.h"
#include "config_store/parent_records.h"
#include "config_store/parent_repair.h"
#include "config_store/registry_key_copy.h"
#include "config_store/registry_names.h"
#include "config_store/trace_log.h"
#include "config_store/volume_tag_rules.h"
#include "outside/mediakit/mediakit.h"
#include "platform/registry.h"
#include "platform/registry_last_good.h"

namespace tessera {
namespace {

// Also returned when the table pointer itself is null, not just when its array is missing.
constexpr DWORD kNoArray = 487;  // ERROR_INVALID_ADDRESS
constexpr DWORD kNoEntry = 12;   // ERROR_INVALID_ACCESS
constexpr DWORD kNoDevices = 1202;

bool HasDevices(const DeviceTable* table) { return table != nullptr && table->Devices != nullptr; }

// Caps the count at the capacity of the array, so loops over the entries stay inside it even when
// NumberOfDevices is larger.
std::uint32_t EntriesInUse(const DeviceTable& table) {
  return std::min<std::uint32_t>(table.NumberOfDevices, kDeviceTableCapacity);
}

// The record as stored: the run-time fields carry nothing across processes.
TesseraDeviceInfo StoredRecord(const TesseraDeviceInfo& entry) {
  TesseraDeviceInfo record = entry;
  std::memset(record.AdapterUid, 0, sizeof record.AdapterUid);
  std::memset(record.Lock, 0, sizeof record.Lock);
  record.Mutex = 0;
  record.CleaningSemaphore = 0;
  return record;
}

// The stored form is the struct's own bytes, so a change to its layout changes the registry format
// and makes existing records unreadable as they stand. The run-time fields are cleared in a copy;
// the table's entry keeps its own.
DWORD WriteRecord(const reg::RegKey& key, std::string_view name, const TesseraDeviceInfo& entry) {
  TesseraDeviceInfo record = StoredRecord(entry);
  return reg::SetValue(key, name, reg::REG_BINARY,
                       {reinterpret_cast<const std::uint8_t*>(&record), sizeof record});
}

// The profile writer skips a value that holds its default (0, or 0xFFFF for
// "none"), which would leave the section's earlier value in place: a
// section that changed hands (a renumbered virtual library) would keep a
// cleaning slot or drives it no longer has. Absent reads as the default.
// False when a value could not be removed.
bool ClearDefaultValues(const std::string& section, const DeviceProfile& profile) {
  const char* name = section.c_str();
  bool ok = true;
  auto clear = [&](bool is_default, const char* value) {
    // A value that is not the default was just written by the profile writer and must stay.
    if (!is_default) return;
    const std::uint32_t error = mediakit::DeleteProfileValue(name, value);
    // A value that was already absent counts as removed. After a failure the remaining values are
    // still tried, and the result stays false.
    ok &= error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
  };
  clear(profile.CleaningTapeSlot == kNoCleaningSlot, "CleaningTapeSlot");
  // The cleaning slot is handled for each type; the values below are cleared for tape libraries
  // only.
  if (profile.Type != kTypeTapeLibrary) return ok;
  clear(profile.NumberOfReservedDrives == 0, "ReservedDrives");
  clear(profile.DisabledDrives == 0, "DisabledDrives");
  clear(profile.BarCodeInstall == 0, "BarCodeInstall");
  clear(profile.SetBarCodeTapeToBlank == 0, "SetBarCodeTapeToBlank");
  clear(profile.SetAutoCleaningTime == 0, "SetAutoCleaningTime");
  return ok;
}

// Lets a loop carry on after a failure and still report the earliest error, which later ones would
// otherwise hide.
void KeepFirstError(DWORD* first, DWORD error) {
  if (*first == ERROR_SUCCESS) *first = error;
}

}  // namespace

// Turns a table entry into a profile and writes it to the section of its device number. Returns 0
// only when the profile was written and the stale defaults were removed; a null entry gives 1.
std::uint16_t WriteDeviceSection(const TesseraDeviceInfo* entry) {
  if (entry == nullptr) return 1;
  TraceLog("*** Creating changer drives for DEVICE%d.", entry->DeviceNumber);
  DeviceProfile profile{};
  profile.DeviceNumber = entry->DeviceNumber;
  profile.Board = entry->Board;
  profile.Bus = entry->Bus;
  profile.ScsiId = entry->ScsiId;
  profile.Lun = entry->Lun;
  profile.Type = entry->Type;
  std::memcpy(profile.Description, entry->Description, sizeof profile.Description);
  // A description that fills the whole array loses its last byte here, so the text always ends
  // inside it.
  profile.Description[sizeof profile.Description - 1] = '\0';
  // The drive array is copied at its full size, so the count is capped to the entries that it can
  // hold.
  profile.NumberOfReservedDrives = std::min<std::uint16_t>(entry->NumberOfDrives, kMaxDrives);
  std::memcpy(profile.ReservedDrives, entry->Drives, sizeof profile.ReservedDrives);
  profile.CleaningTapeSlot = entry->CleaningTapeSlot;
  profile.DisabledDrives = entry->DisabledDrives;
  profile.BarCodeInstall = entry->BarCodeInstall;
  profile.SetBarCodeTapeToBlank = entry->SetBarCodeTapeToBlank;
  profile.SetAutoCleaningTime = entry->SetAutoCleaningTime;
  std::memcpy(profile.SerialNumber, entry->SerialNumber, sizeof profile.SerialNumber);
  // The record has no block factor and no world wide identifier: the section
  // keeps its own.
  profile.DefaultBlockFactor = kNoDefaultBlockFactor;
  std::string section = DeviceSectionName(entry->DeviceNumber);
  std::uint32_t length = sizeof profile.WorldWideID;
  // Read before the write, so that the section's present identifier goes back in with the profile.
  // The result is not checked: a section without an identifier does not stop the save.
  mediakit::ReadProfileBinary(section.c_str(), "WorldWideID", profile.WorldWideID, &length,
                              nullptr);
  // The defaults are cleared only after a successful write, so a failed one leaves the section's
  // older values alone.
  if (std::uint16_t error = WriteDeviceProfile(profile); error != 0) return error;
  return ClearDefaultValues(section, profile) ? 0 : kSectionNotWritten;
}

// Gives back the full section, drives included, to each library that is stored as split but is
// ordinary in the table. It reads the ParentLibrary copies, so it must run before
// DeleteLibraryKeys.
DWORD RestoreParentDeviceKeys(const DeviceTable* table) {
  if (!HasDevices(table)) return kNoArray;
  TraceLog("*** Writing device info for Parent Library");
  std::uint16_t libraries = 0;
  if (DWORD error = CountLibrariesChecked(&libraries); error != ERROR_SUCCESS) return error;
  if (libraries == 0) {
    TraceLog("*** Virtual libraries not found.");
    return ERROR_SUCCESS;
  }
  TraceLog("*** Number of Libraries read %d", libraries);
  std::uint16_t sections = 0;
  CountDevices(&sections);
  if (sections == 0) {
    TraceLog("*** Did not find any valid devices in the system");
    return kNoDevices;
  }
  TraceLog("*** Found %d devices in the system", sections);

  DWORD status = ERROR_SUCCESS;
  // The loop follows the number of sections in the registry, capped at the array's capacity.
  // Cleared entries beyond the table's own count are passed over, because their type is not a tape
  // library.
  const std::uint32_t entries = std::min<std::uint32_t>(sections, kDeviceTableCapacity);
  for (std::uint16_t n = 0; n < libraries; ++n) {
    std::uint16_t parent = 0;
    // A library whose parent number cannot be read is left out of the restore and is no error.
    if (ReadParentDeviceNumber(n, &parent) != ERROR_SUCCESS) continue;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const TesseraDeviceInfo& entry = table->Devices[i];
      // A library that is still split has a different state and is skipped; CreateLibraries writes
      // it afresh. If DEVICE2 was split and is now ordinary, the library whose stored parent
      // number is 2 is restored to it.
      if (entry.VirtualState != kVirtualStateOrdinary || entry.Type != kTypeTapeLibrary ||
          entry.DeviceNumber != parent) {
        continue;
      }
      TraceLog("*** Parent device number of Library%d matches DEVICE%d", n, i);
      reg::RegKey engine;
      if (DWORD error = OpenTapeEngineKey(&engine); error != ERROR_SUCCESS) {
        KeepFirstError(&status, error);
        continue;
      }
      std::string name = DeviceSectionName(parent);
      TraceLog("*** Deleting %s key", name.c_str());
      // The section is removed first so that none of its present values mix with the copied ones.
      // If the copy then fails, the error reaches SaveConfiguration, whose rollback brings the
      // section back.
      DWORD error = DeleteRegistryTree(engine, name);
      if (error == ERROR_SUCCESS) {
        reg::RegKey library;
        error = OpenLibraryKey(n, &library);
        if (error == ERROR_SUCCESS) {
          error = CopyRegistryKey(library, kParentLibraryKey, engine, name);
          CloseLibraryKey(&library);
        }
      }
      KeepFirstError(&status, error);
      CloseTapeEngineKey(&engine);
    }
  }
  return status;
}

// Removes the Library keys and then releases the sections that their virtual libraries used.
// Errors in the loop do not stop it; the first one is returned.
DWORD DeleteLibraryKeys(const DeviceTable* table) {
  if (!HasDevices(table)) return kNoArray;
  TraceLog("*** Deleting all the Library Keys.");
  reg::RegKey engine;
  if (DWORD error = OpenTapeEngineKey(&engine); error != ERROR_SUCCESS) return error;
  DWORD status = ERROR_SUCCESS;
  // Only sections that stored virtual libraries own go: a device the table
  // does not know (added since the load) keeps its section.
  std::vector<StoredVirtualSection> former;
  // The list is gathered while the Library keys still exist. Without it the release below could
  // not tell which sections are affected, so a failure here returns before anything is deleted.
  if (DWORD error = StoredVirtualSections(&former); error != ERROR_SUCCESS) {
    CloseTapeEngineKey(&engine);
    return error;
  }
  std::uint16_t libraries = 0;
  KeepFirstError(&status, CountLibrariesChecked(&libraries));
  for (std::uint16_t n = 0; n < libraries; ++n) {
    KeepFirstError(&status, DeleteRegistryTree(engine, LibraryKeyName(n)));
  }
  CloseTapeEngineKey(&engine);
  KeepFirstError(&status, ReleaseFormerVirtualSections(*table, former));
  return status;
}

// Stores the physical library's whole entry, which the load later lays over the plain section
// record. The Library key must already exist, as it is opened and not created.
DWORD WriteParentDeviceInfo(std::uint16_t n, const TesseraDeviceInfo* entry) {
  if (entry == nullptr) return kNoEntry;
  TraceLog("*** Writing the parent device information for Library%d.", n);
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  DWORD error = WriteRecord(library, kParentDeviceInfoValue, *entry);
  if (error != ERROR_SUCCESS) TraceLog("*** Error creating parent device info. Error %d", error);
  CloseLibraryKey(&library);
  return error;
}

// Moves a physical library into its split form. The section is written from the table, copied
// whole under the Library key, and only then stripped of its drive list, so that the drives can be
// handed to the virtual libraries.
DWORD SaveParentDevice(std::uint16_t n, const TesseraDeviceInfo* entry) {
  if (entry == nullptr) return kNoEntry;
  const std::string path = TapeEngineSubkeyPath(DeviceSectionName(entry->DeviceNumber));
  TraceLog("*** Saving DEVICE%d. info ", entry->DeviceNumber);
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  // Written before the copy so that the copy holds the table's current drive list and settings.
  if (std::uint16_t error = WriteDeviceSection(entry); error != 0) {
    CloseLibraryKey(&library);
    return error;
  }
  // An incomplete copy would be the only record of the library's section
  // once "ReservedDrives" is gone from it.
  if (DWORD error = CopyRegistryKey(reg::RegKey::LocalMachine(), path, library, kParentLibraryKey);
      error != ERROR_SUCCESS) {
    CloseLibraryKey(&library);
    return error;
  }
  reg::RegKey parent;
  if (DWORD error = OpenParentLibraryKey(n, &parent); error != ERROR_SUCCESS) {
    CloseLibraryKey(&library);
    return error;
  }
  // The copied section has its device number only in its key name, so the number is stored beside
  // the copy; it is what later leads a restore or a load back to the right device.
  DWORD error = reg::SetDword(parent, kDeviceNumberValue, entry->DeviceNumber);
  CloseParentLibraryKey(&parent);
  if (error != ERROR_SUCCESS) {
    CloseLibraryKey(&library);
    return error;
  }
  reg::RegKey section;
  if (error = reg::OpenKey(reg::RegKey::LocalMachine(), path, &section); error != ERROR_SUCCESS) {
    CloseLibraryKey(&library);
    return error;
  }
  TraceLog("*** Deleting - ReservedDrives - for DEVICE%d", entry->DeviceNumber);
  error = reg::DeleteValue(section, kReservedDrivesValue);
  section.Close();
  CloseLibraryKey(&library);
  // A library without drives has no such value, because a count of zero is cleared from the
  // section, so a missing value is the wanted result.
  return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

DWORD CreateVirtualLibraryEntries(std::uint16_t n, std::uint16_t parent_number,
                                  const DeviceTable* table) {
  if (!HasDevices(table)) return kNoArray;
  TraceLog("*** Creating virtual libraries for Library%d", n);
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  DWORD m = 0;
  for (std::uint32_t j = 0; j < EntriesInUse(*table); ++j) {
    const TesseraDeviceInfo& entry = table->Devices[j];
    if (entry.Type != kTypeTapeLibrary || entry.ParentDeviceNumber != parent_number ||
        entry.VirtualState != kVirtualStateVirtual) {
      continue;
    }
    if (std::uint16_t error = WriteDeviceSection(&entry); error != 0) {
      TraceLog("*** Error creating DEVICE%d for Library%d. Error %d", j, n, error);
      CloseLibraryKey(&library);
      return error;
    }
    std::string name = VirtualLibraryValueName(m);
    TraceLog("*** Creating virtual library entry %s for Library%d.", name.c_str(), n);
    if (DWORD error = WriteRecord(library, name, entry); error != ERROR_SUCCESS) {
      TraceLog("*** Error creating virtual library entry %s for Library%d. Error %d", name.c_str(),
               n, error);
      CloseLibraryKey(&library);
      return error;
    }
    if (const auto rule = table->VolumeTagRules.find(entry.DeviceNumber);
        rule != table->VolumeTagRules.end()) {
      if (DWORD error = WriteVolumeTagRule(n, entry.DeviceNumber, rule->second);
          error != ERROR_SUCCESS) {
        CloseLibraryKey(&library);
        return error;
      }
    }
    ++m;
  }
  if (DWORD error = reg::SetDword(library, kNoOfLibrariesCreatedValue, m); error != ERROR_SUCCESS) {
    TraceLog("*** Failed to set number of virtual libraries created for Library%d", n);
    CloseLibraryKey(&library);
    return error;
  }
  CloseLibraryKey(&library);
  return ERROR_SUCCESS;
}

// Builds one Library key for each split physical library. The key has to exist first, because the
// steps after it open it by number.
DWORD CreateLibraries(const DeviceTable* table) {
  if (!HasDevices(table)) return kNoArray;
  TraceLog("*** Creating all the Libraries & Virtual Libraries.");
  // Counts split libraries and not table positions: split entries at 2 and 7 become Library0 and
  // Library1. It moves on only after a library is complete.
  std::uint16_t n = 0;
  for (std::uint32_t i = 0; i < EntriesInUse(*table); ++i) {
    const TesseraDeviceInfo& entry = table->Devices[i];
    if (entry.Type != kTypeTapeLibrary || entry.VirtualState != kVirtualStateVirtualized) continue;
    reg::RegKey library;
    if (DWORD error = CreateLibraryKey(n, &library); error != ERROR_SUCCESS) {
      TraceLog("*** Unable to create Library%d. Error  %d ", n, error);
      return error;
    }
    CloseLibraryKey(&library);
    TraceLog("*** Writing parent info for Library%d ", n);
    // Without its parent record the load could not mark the library split.
    if (DWORD error = WriteParentDeviceInfo(n, &entry); error != ERROR_SUCCESS) return error;
    if (DWORD error = SaveParentDevice(n, &entry); error != ERROR_SUCCESS) {
      TraceLog("*** Failed creating. Deleting library information for Library%d", n);
      return error;
    }
    if (DWORD error = CreateVirtualLibraryEntries(n, entry.DeviceNumber, table);
        error != ERROR_SUCCESS) {
      TraceLog("*** Failed creating Virtual Library. Deleting library information for Library%d",
               n);
      return error;
    }
    ++n;
  }
  return ERROR_SUCCESS;
}

DWORD SaveConfiguration(const DeviceTable* table, DWORD* copy_error) {
  if (!HasDevices(table)) return ERROR_SUCCESS;
  TraceLog("*** Saving virtual library information for %d devices.", table->NumberOfDevices);
  reg::Transaction transaction;
  if (DWORD error = transaction.status(); error != ERROR_SUCCESS) {
    TraceLog("*** Could not begin the save. EC %d; nothing was changed.", error);
    return error;
  }
  DWORD status = AdvanceConfigurationGeneration(table->GenerationKnown, table->Generation);
  if (status == ERROR_SUCCESS) {
    // A failed repair is rolled back on its own and leaves the stored
    // parent as it was; the save goes on.
    if (DWORD error = RepairChangedParents(); error != ERROR_SUCCESS) {
      TraceLog("*** The repair of a changed parent failed. EC %d", error);
    }
    status = RestoreParentDeviceKeys(table);
  }
  if (status == ERROR_SUCCESS) status = DeleteLibraryKeys(table);
  if (status == ERROR_SUCCESS) {
    status = CreateLibraries(table);
    if (status != ERROR_SUCCESS) DeleteLibraryKeys(table);
  }
  if (status == ERROR_SUCCESS) status = transaction.Commit();
  if (status == ERROR_SUCCESS) {
    // A spare: its failure fails no save, but a caller must be able to say so.
    const DWORD copied = reg::KeepLastGoodCopy();
    if (copied != ERROR_SUCCESS) TraceLog("*** The last good copy was not refreshed. EC %d", copied);
    if (copy_error != nullptr) *copy_error = copied;
  }
  if (status != ERROR_SUCCESS) {
    transaction.Rollback();
    TraceLog("*** Saving failed. EC %d; the configuration is left as it was.", status);
    return status;
  }
  // The configuration is committed.
  return ERROR_SUCCESS;
}

}  // namespace tessera
