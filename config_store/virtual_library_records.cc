/*
 * Reads the virtual library records kept under one library's registry key and rewrites the parent
 * device number inside them. Both operations open the library key, walk the values by index
 * through ReadRecord and close the key before returning. A record that fails to read does not end
 * the walk.
 */
#include "config_store/virtual_library_records.h"

#include <cstring>
#include <string>

#include "config_store/library_keys.h"
#include "config_store/registry_names.h"
#include "config_store/registry_values.h"
#include "config_store/trace_log.h"
#include "platform/registry.h"

namespace tessera {
namespace {

constexpr DWORD kRecordSize = sizeof(TesseraDeviceInfo);

DWORD ReadRecord(const reg::RegKey& key, const std::string& name, TesseraDeviceInfo* record) {
  std::memset(record, 0, sizeof *record);
  DWORD type = 0;
  DWORD size = kRecordSize;
  // The size goes in as the room for one record. A shorter value fills the front, and the zeros
  // set above remain behind it.
  DWORD error = reg::QueryValue(key, name, &type, record, &size);
  // A longer value leaves the buffer's contents unspecified.
  if (error != ERROR_SUCCESS) std::memset(record, 0, sizeof *record);
  return error;
}

}  // namespace

DWORD ReadVirtualLibraries(std::uint16_t n, std::span<TesseraDeviceInfo> records,
                           std::uint16_t* count) {
  TraceLog("*** Reading and updating information for Library%d .", n);
  *count = 0;
  if (records.data() == nullptr) return 487;  // ERROR_INVALID_ADDRESS
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  DWORD created = 0;
  if (DWORD error = ReadDwordValue(library, kNoOfLibrariesCreatedValue, &created);
      error != ERROR_SUCCESS) {
    CloseLibraryKey(&library);
    return error;
  }
  TraceLog("*** Number of virtual libraries that were created are %d", created);
  std::uint16_t read = 0;
  // m names the stored value and read the next free slot, and they part after a failure: with
  // value 1 of 3 unreadable, values 0 and 2 land in slots 0 and 1 and *count is 2.
  for (DWORD m = 0; m < created && m < records.size(); ++m) {
    std::string name = VirtualLibraryValueName(m);
    TesseraDeviceInfo record;
    if (DWORD error = ReadRecord(library, name, &record); error != ERROR_SUCCESS) {
      TraceLog("*** Could not update %s information. EC %d ", name.c_str(), error);
      continue;
    }
    records[read++] = record;
  }
  *count = read;
  TraceLog("*** Number of virtual libraries read for Library%d is %d.", n, read);
  CloseLibraryKey(&library);
  return ERROR_SUCCESS;
}

DWORD SetVirtualLibrariesParent(std::uint16_t n, std::uint16_t count, std::uint16_t parent_number) {
  TraceLog("*** Setting the parent device number as %d for %d virtual libraries for Library%d",
           parent_number, count, n);
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  DWORD status = ERROR_SUCCESS;
  for (std::uint16_t m = 0; m < count; ++m) {
    std::string name = VirtualLibraryValueName(m);
    TesseraDeviceInfo record;
    // Each pass overwrites status: if value 1 of 3 fails and value 2 is then written, the result
    // is 0.
    status = ReadRecord(library, name, &record);
    if (status != ERROR_SUCCESS) continue;
    record.ParentDeviceNumber = parent_number;
    // The whole record goes back, so a stored value that was shorter grows to the full size.
    status = reg::SetValue(library, name, reg::REG_BINARY,
                           {reinterpret_cast<const std::uint8_t*>(&record), kRecordSize});
    if (status == ERROR_SUCCESS) {
      TraceLog("*** Parent device number set for VirtualLibrary%d for Library%d as %d", m, n,
               parent_number);
    } else {
      TraceLog("*** Could not set Parent device number for VirtualLibrary%d for Library%d. EC %d",
               m, n, status);
    }
  }
  CloseLibraryKey(&library);
  return status;
}

}  // namespace tessera
