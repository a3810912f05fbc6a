// LoadConfiguration: builds a device table from the registry. Every device
// section is read through discovery; each split physical library is checked
// against the device now at its stored device number, and its stored parent
// information repaired when that device has changed; then the stored
// virtual library records and parent records are laid over the entries
// they stand for.
//
// Runs on the thread that initialises the emulation or the configuration
// API, before anything else uses the table; takes no lock.
#pragma once

#include <cstdint>
#include <span>

#include "config_store/device_info.h"
#include "platform/win32_types.h"

namespace tessera {

// Makes table->Devices (1024 cleared entries, replacing any earlier array)
// and fills it and the counts. Reads in one registry snapshot and records
// its configuration generation in the table, for the save's check; writes
// nothing. 0; 1202 when there is no device section; the
// status of UpdateVirtualLibraryInformation when it fails (the entries are
// then plain discovery records); ERROR_NOT_ENOUGH_MEMORY when memory cannot
// be had. The caller clears *table before its first load.
DWORD LoadConfiguration(DeviceTable* table);

// LoadConfiguration without its own snapshot: for a caller that already
// reads in a snapshot or transaction.
DWORD LoadInSnapshot(DeviceTable* table);

// Fills the plain entries (discovery record and serial number),
// SlotCountAnswered and NumberOfDevices, and sets *libraries to the number of library keys;
// writes nothing (a changed parent is repaired by the save). 487 without a device array; 1202
// without device sections; else the running status described in configuration_load.cc.
DWORD UpdateVirtualLibraryInformation(DeviceTable* table, std::uint16_t* libraries);

// Replaces each tape library entry (Type 17, or 18 for a model the changer
// list flagged after its split) by the first stored record
// that has its DeviceNumber, ScsiId, Board, Bus and Lun. 487 when records
// has no storage or there is no table.
DWORD ApplyVirtualLibraryRecords(std::span<const TesseraDeviceInfo> records, DeviceTable* table);

// Lays each library's "ParentDeviceInfo" over the entry at its stored parent
// device number, marked VirtualState 2 and ParentDeviceNumber 0xFFFE, and
// sets ParentInfoApplied. 487 without a device array.
DWORD ApplyParentLibraryInfo(std::uint16_t libraries, DeviceTable* table);

}  // namespace tessera
