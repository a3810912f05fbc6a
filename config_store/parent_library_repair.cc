/*
 * Compares what a split library's "ParentLibrary" key stores with a device, and rewrites the
 * stored side to match that device. The serial checks work on raw byte buffers, the device readers
 * each take one part of a freshly read profile, and the two updates carry an entry's device number
 * into the key and the virtual library records. The updates do not compare first; that decision
 * belongs to the caller.
 */
#include "config_store/parent_library_repair.h"

#include <cstring>

#include "config_store/device_profile.h"
#include "config_store/library_count.h"
#include "config_store/parent_records.h"
#include "config_store/trace_log.h"
#include "config_store/virtual_library_records.h"

namespace tessera {
namespace {

constexpr std::size_t kSerialSize = 32;
// Bytes 10 to 31 never decide a comparison: two serials that first differ at byte 12 count as the
// same.
constexpr std::size_t kSerialComparedBytes = 10;

}  // namespace

bool IsSerialNumberZero(const char* serial) {
  TraceLog("*** Checking if serial numbers are all Zeros.");
  if (serial == nullptr) {
    TraceLog("*** Serial number string passed is NULL.");
    return true;
  }
  // Looks for zero bytes, not for the digit '0': a serial of 32 '0' characters (0x30) is not zero.
  // All 32 bytes may be read, so the buffer must not be shorter.
  for (std::size_t i = 0; i < kSerialSize; ++i) {
    if (serial[i] != 0) return false;
  }
  return true;
}

bool SameSerialNumber(const char* a, const char* b) {
  TraceLog("*** Checking if the passed serial numbers are SAME");
  // memcmp does not stop at a terminator, so both pointers must be non-null and have at least 10
  // readable bytes.
  return std::memcmp(a, b, kSerialComparedBytes) == 0;
}

bool ParentLibraryChanged(std::uint16_t n, const TesseraDeviceInfo* entry) {
  if (entry == nullptr) return false;
  TraceLog("*** Checking if device no. or drive info are same for ParentLibrary Key of Library%d",
           n);
  std::uint16_t number = 0;
  std::uint16_t count = 0;
  std::uint16_t drives[kMaxDrives] = {};
  if (ReadParentDeviceNumber(n, &number) != ERROR_SUCCESS) return false;
  if (ReadParentDrives(n, &count, drives) != ERROR_SUCCESS) return false;
  if (number != entry->DeviceNumber) {
    TraceLog("*** Device numbers are different");
    return true;
  }
  if (count != entry->NumberOfDrives) {
    TraceLog("*** Numbers of drives are different");
    return true;
  }
  // Position counts: stored {1, 2} against an entry's {2, 1} is a change. The second bound keeps
  // the index inside the arrays should both counts exceed kMaxDrives.
  for (std::uint16_t i = 0; i < count && i < kMaxDrives; ++i) {
    if (drives[i] != entry->Drives[i]) {
      TraceLog("*** Reserved drives logical unit numbers are different");
      return true;
    }
  }
  return false;
}

DWORD ReadDeviceSerialNumber(std::uint16_t d, std::span<char, 32> serial) {
  TraceLog("*** Finding the serial number for DEVICE%d", d);
  DeviceProfile profile{};
  profile.DeviceNumber = d;
  if (std::uint16_t status = ReadDeviceProfile(&profile); status != 0) return status;
  char shown[kSerialSize + 1] = {};  // the serial need not be terminated
  std::memcpy(shown, profile.SerialNumber, kSerialSize);
  TraceLog("*** Serial Number for DEVICE%d is %s", d, shown);
  std::memcpy(serial.data(), profile.SerialNumber, kSerialSize);
  return ERROR_SUCCESS;
}

DWORD ReadDeviceDrives(std::uint16_t d, std::uint16_t* count,
                       std::span<std::uint16_t, kMaxDrives> drives) {
  TraceLog("*** Reading the drive information for DEVICE%d", d);
  DeviceProfile profile{};
  profile.DeviceNumber = d;
  if (std::uint16_t status = ReadDeviceProfile(&profile); status != 0) return status;
  TraceLog("*** Found %d drives reserved for DEVICE%d", profile.NumberOfReservedDrives, d);
  *count = profile.NumberOfReservedDrives;
  // Copies the whole array whatever the count, so the caller relies on *count to tell which
  // entries are meant.
  std::memcpy(drives.data(), profile.ReservedDrives, sizeof profile.ReservedDrives);
  return ERROR_SUCCESS;
}

DWORD UpdateParentLibraryKey(std::uint16_t n, const TesseraDeviceInfo* entry) {
  if (entry == nullptr) return 487;  // ERROR_INVALID_ADDRESS
  TraceLog("*** Updating device number & drive details for ParentLibrary Key of Library%d", n);
  // The number is stored before the drives are read, so an error from that read returns with the
  // number already changed.
  if (WriteParentDeviceNumber(n, entry->DeviceNumber) != ERROR_SUCCESS) {
    TraceLog("*** Could not set the device number for parent of Library%d", n);
  }
  std::uint16_t count = 0;
  std::uint16_t drives[kMaxDrives] = {};
  // The drives come from the device's section, not from entry->Drives.
  if (DWORD error = ReadDeviceDrives(entry->DeviceNumber, &count, drives); error != 0) {
    return error;
  }
  return WriteParentDrives(n, count, drives);
}

DWORD UpdateVirtualLibrariesParent(std::uint16_t n, const TesseraDeviceInfo* entry) {
  if (entry == nullptr) return 487;  // ERROR_INVALID_ADDRESS
  TraceLog("*** Update the virtual library information that has changed for Library%d", n);
  std::uint16_t count = 0;
  if (DWORD error = ReadVirtualLibraryCount(n, &count); error != ERROR_SUCCESS) return error;
  TraceLog("*** Updating %d virtual library of library%d with %d as parent device number", count, n,
           entry->DeviceNumber);
  return SetVirtualLibrariesParent(n, count, entry->DeviceNumber);
}

}  // namespace tessera
