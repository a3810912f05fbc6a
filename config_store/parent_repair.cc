/*
 * Walks the counted libraries, gathers the stored parent values and the device section of each,
 * and writes only when both the serial and the drives differ. All of that evidence is read before
 * the first write, so a library that drops out at a check is left untouched.
 */
#include "config_store/parent_repair.h"

#include <cstdint>
#include <cstring>

#include "config_store/library_count.h"
#include "config_store/parent_library_repair.h"
#include "config_store/parent_records.h"
#include "config_store/trace_log.h"
#include "config_store/virtual_library_records.h"

namespace tessera {
namespace {

// Repairs Library n; 0 when nothing needed it or the repair was written.
DWORD RepairLibrary(std::uint16_t n) {
  char stored_serial[32] = {};
  // Until the first write, a failed read ends the repair as a success: without both sides there is
  // nothing to compare.
  if (ReadParentSerialNumber(n, stored_serial) != ERROR_SUCCESS) return ERROR_SUCCESS;
  if (IsSerialNumberZero(stored_serial)) return ERROR_SUCCESS;
  std::uint16_t parent = 0;
  if (ReadParentDeviceNumber(n, &parent) != ERROR_SUCCESS) return ERROR_SUCCESS;
  char serial[32] = {};
  if (ReadDeviceSerialNumber(parent, serial) != ERROR_SUCCESS) return ERROR_SUCCESS;
  if (IsSerialNumberZero(serial) || SameSerialNumber(stored_serial, serial)) return ERROR_SUCCESS;

  std::uint16_t count = 0;
  std::uint16_t drives[kMaxDrives] = {};
  if (ReadDeviceDrives(parent, &count, drives) != ERROR_SUCCESS) return ERROR_SUCCESS;
  std::uint16_t stored_count = 0;
  std::uint16_t stored[kMaxDrives] = {};
  if (ReadParentDrives(n, &stored_count, stored) != ERROR_SUCCESS) return ERROR_SUCCESS;
  // Has to precede the comparison: with 0 drives here and 2 stored, the lists would differ and the
  // empty one would be written.
  if (count == 0) {
    TraceLog("*** DEVICE%d lists no drives; Library%d keeps its stored drives.", parent, n);
    return ERROR_SUCCESS;
  }
  // A repair does not rewrite the stored serial, so on a later pass the serials still differ and
  // it is the equal drive lists that end the work here.
  if (count == stored_count && std::memcmp(drives, stored, count * sizeof drives[0]) == 0) {
    return ERROR_SUCCESS;
  }
  TraceLog("*** The library at DEVICE%d has changed; updating Library%d.", parent, n);
  if (DWORD error = WriteParentDeviceNumber(n, parent); error != ERROR_SUCCESS) return error;
  if (DWORD error = WriteParentDrives(n, count, drives); error != ERROR_SUCCESS) return error;
  std::uint16_t virtual_count = 0;
  if (DWORD error = ReadVirtualLibraryCount(n, &virtual_count); error != ERROR_SUCCESS) {
    return error;
  }
  return SetVirtualLibrariesParent(n, virtual_count, parent);
}

}  // namespace

DWORD RepairChangedParents() {
  std::uint16_t libraries = 0;
  DWORD status = CountLibrariesChecked(&libraries);
  for (std::uint16_t n = 0; n < libraries; ++n) {
    DWORD error = RepairLibrary(n);
    // Keeps the first error, a failed count included, while later libraries are still tried:
    // results 0, 5, 0, 32 return 5.
    if (status == ERROR_SUCCESS) status = error;
  }
  return status;
}

}  // namespace tessera
