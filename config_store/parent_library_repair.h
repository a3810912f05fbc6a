// The repair of a changed parent at load: when the device now found at a
// split library's stored parent device number is another library (its
// serial number differs in the first 10 bytes) and its drives differ from
// the stored ones, the library's "ParentLibrary" key and its virtual
// library records are made to name that device.
//
// No operation locks; all run on the loading thread.
#pragma once

#include <cstdint>
#include <span>

#include "config_store/device_info.h"
#include "platform/win32_types.h"

namespace tessera {

// True when all 32 bytes are 0, or when `serial` is null.
bool IsSerialNumberZero(const char* serial);

// True when the first 10 bytes of the two 32-byte serial numbers are equal.
bool SameSerialNumber(const char* a, const char* b);

// True when "ParentLibrary" of "Library%d" names another device number than
// the entry's, or other drives (count, or any position). False when either
// stored value cannot be read, and for a null entry.
bool ParentLibraryChanged(std::uint16_t n, const TesseraDeviceInfo* entry);

// The 32-byte "SerialNumber" of device section d; `serial` is untouched when
// the section cannot be read (the reader's status is returned).
DWORD ReadDeviceSerialNumber(std::uint16_t d, std::span<char, 32> serial);

// The "ReservedDrives" of device section d; outputs untouched when the
// section cannot be read (the reader's status is returned).
DWORD ReadDeviceDrives(std::uint16_t d, std::uint16_t* count,
                       std::span<std::uint16_t, kMaxDrives> drives);

// Writes the entry's device number and the drives of its device section to
// "ParentLibrary" of "Library%d". 487 for a null entry; else the drive
// section's read failure or the drive write's status (a failed device
// number write is traced and the update goes on).
DWORD UpdateParentLibraryKey(std::uint16_t n, const TesseraDeviceInfo* entry);

// Gives every virtual library record of "Library%d" the entry's device
// number as ParentDeviceNumber. 487 for a null entry.
DWORD UpdateVirtualLibrariesParent(std::uint16_t n, const TesseraDeviceInfo* entry);

}  // namespace tessera
