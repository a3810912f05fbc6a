// The parent records of a split physical library: "ParentDeviceInfo" of
// "Library%d", and "DeviceNumber", "SerialNumber" and "ReservedDrives" of its
// "ParentLibrary" subkey (the copy of the library's own device section).
//
// Every operation opens the keys it needs and closes them before it returns;
// none creates a key. No operation locks.
#pragma once

#include <cstdint>
#include <span>

#include "config_store/device_info.h"
#include "platform/win32_types.h"

namespace tessera {

// Reads "ParentDeviceInfo" (at most 312 bytes, a shorter value padded with
// zeros) into *record. 12 when record is null; on failure the open's or the
// read's error and *record is left alone.
DWORD ReadParentDeviceInfo(std::uint16_t n, TesseraDeviceInfo* record);

// *number := the low 16 bits of "DeviceNumber"; unchanged on failure.
DWORD ReadParentDeviceNumber(std::uint16_t n, std::uint16_t* number);

// Writes "DeviceNumber" as REG_DWORD.
DWORD WriteParentDeviceNumber(std::uint16_t n, std::uint16_t number);

// Reads "SerialNumber" with a capacity of 32 bytes into `serial`; unchanged
// on failure.
DWORD ReadParentSerialNumber(std::uint16_t n, std::span<char, 32> serial);

// Reads "ReservedDrives" (at most 100 characters) as a drive list: *count
// and `drives` (cleared, then the numbers read). When the value cannot be
// read, *count is 0, `drives` is untouched and the error is returned.
DWORD ReadParentDrives(std::uint16_t n, std::uint16_t* count,
                       std::span<std::uint16_t, kMaxDrives> drives);

// Writes the first `count` drives as "ReservedDrives", a string stored
// without a terminating zero. A list whose text would exceed 99 characters
// is refused with ERROR_INSUFFICIENT_BUFFER, as its reader could not read it.
DWORD WriteParentDrives(std::uint16_t n, std::uint16_t count,
                        std::span<const std::uint16_t, kMaxDrives> drives);

}  // namespace tessera
