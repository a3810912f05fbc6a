// The configuration save: writes a device table back to the registry.
// Physical libraries that are no longer split get their device section back
// (the copy the last save kept), every library record and every surplus
// device section goes, and each split physical library and its virtual
// libraries are written afresh: library records, device sections, and the
// "ParentLibrary" copy of the physical library's section.
//
// SaveConfiguration runs the steps in one registry transaction, so that a
// save either ends with the registry equal to the table or, when any step
// fails or the process dies, leaves it exactly as it was; other processes
// (the tape engine) see the old configuration until the commit. The steps
// are exported for the save and the uninstall; run on their own they
// write as they go.
//
// Runs on the caller's thread; takes no lock. Enabling the backup
// privileges for the key copies affects the whole process.
#pragma once

#include <cstdint>

#include "config_store/device_info.h"
#include "platform/win32_types.h"

namespace tessera {

// The whole save: traces "*** Saving virtual library information for %d
// devices.", then, in one transaction, advances the configuration
// generation (refused with kErrorConfigurationChanged when a table made by a
// load is stale: another save came after its load), repairs changed parents
// (parent_repair.h), RestoreParentDeviceKeys, DeleteLibraryKeys and
// CreateLibraries (and, when CreateLibraries fails, DeleteLibraryKeys once
// more) inside one transaction, committed only when every step succeeded.
// 0 when the table is saved, or when there is nothing to save (no table or
// no device array); else the failing step's status with the registry as it
// was before. After a save, the last good copy of the store is refreshed
// (registry_last_good.h); *copy_error (may be null) receives 0, or why it
// could not be (the copy then still holds an earlier save), which fails no
// save. Untouched when nothing was saved.
DWORD SaveConfiguration(const DeviceTable* table, DWORD* copy_error = nullptr);

// Gives every physical library that is no longer split (an entry of Type 17,
// VirtualState 0, at a library's stored parent device number) the section
// copied to that library's "ParentLibrary" at the last save. 487 without a
// device array; 1202 when there are library keys but no device sections;
// else 0, or the error of the first restore that failed (a library whose
// parent device number cannot be read has nothing to restore and is
// skipped).
DWORD RestoreParentDeviceKeys(const DeviceTable* table);

// Deletes every "Library%d" key and releases the sections of the stored
// virtual libraries that the table no longer holds (former_virtual_sections.h):
// deleted at or above NumberOfDevices, unused placeholders below it. 487
// without a device array; else 0 or the first deletion's error.
DWORD DeleteLibraryKeys(const DeviceTable* table);

// Writes "Library0", "Library1", ... for the split physical libraries (Type
// 17, VirtualState 2) in table order, each with its virtual libraries (Type
// 17, VirtualState 1, ParentDeviceNumber its DeviceNumber). 487 without a
// device array; else 0 or the first failing step's status.
DWORD CreateLibraries(const DeviceTable* table);

// Writes the entry as "ParentDeviceInfo" of "Library%d". 12 for a null entry.
DWORD WriteParentDeviceInfo(std::uint16_t n, const TesseraDeviceInfo* entry);

// Writes the physical library's device section from the entry, copies the
// section to "Library%d\ParentLibrary" with "DeviceNumber", and removes
// "ReservedDrives" from the section. 12 for a null entry.
DWORD SaveParentDevice(std::uint16_t n, const TesseraDeviceInfo* entry);

// Writes the device section and the record "VirtualLibrary%d" of every
// virtual library of parent device `parent_number`, and their number as
// "NoOfLibrariesCreated". 487 without a device array.
DWORD CreateVirtualLibraryEntries(std::uint16_t n, std::uint16_t parent_number,
                                  const DeviceTable* table);

// Writes the entry's device section through WriteDeviceProfile, keeping the
// section's own "DefaultBlockFactor", "WorldWideID", "ReadShots",
// "WriteShots" and "UnReservedDrives". 1 for a null entry; else 0 or
// kSectionNotWritten (214).
std::uint16_t WriteDeviceSection(const TesseraDeviceInfo* entry);

}  // namespace tessera
