/*
 * Reads and writes the stored parent values of a library through keys opened for one call. A
 * reader fetches into a local and hands it to the caller only after success, so a failed call
 * leaves the caller's data as it was; the drive count, zeroed at the start, is the exception. Each
 * path after a successful open calls the matching close itself, and a new return has to do the
 * same. Drive lists pass through text, parsed on reading and formatted on writing.
 */
#include "config_store/parent_records.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "config_store/drive_list.h"
#include "config_store/library_keys.h"
#include "config_store/registry_names.h"
#include "config_store/registry_values.h"
#include "config_store/trace_log.h"
#include "platform/registry.h"

namespace tessera {

DWORD ReadParentDeviceInfo(std::uint16_t n, TesseraDeviceInfo* record) {
  if (record == nullptr) return 12;  // ERROR_INVALID_ACCESS
  TraceLog("*** Reading the parent device information for Library%d.", n);
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  // Zeroed first, so that a value shorter than the record leaves the remaining bytes 0 rather than
  // undefined.
  TesseraDeviceInfo read{};
  DWORD type = 0;
  DWORD size = sizeof read;
  DWORD error = reg::QueryValue(library, kParentDeviceInfoValue, &type, &read, &size);
  if (error != ERROR_SUCCESS) {
    TraceLog("*** Error creating parent device info. Error %d", error);
    CloseLibraryKey(&library);
    return error;
  }
  *record = read;
  CloseLibraryKey(&library);
  return ERROR_SUCCESS;
}

DWORD ReadParentDeviceNumber(std::uint16_t n, std::uint16_t* number) {
  TraceLog("*** Finding the parent device number for Library%d", n);
  reg::RegKey parent;
  if (DWORD error = OpenParentLibraryKey(n, &parent); error != ERROR_SUCCESS) return error;
  DWORD value = 0;
  DWORD error = ReadDwordValue(parent, kDeviceNumberValue, &value);
  // The cast drops the high half: a stored 65539 (0x10003) gives 3.
  if (error == ERROR_SUCCESS) *number = static_cast<std::uint16_t>(value);
  // On failure the trace shows 0 instead of *number, which the caller may not have initialised.
  TraceLog("*** Parent device number for Library%d is %d ", n,
           error == ERROR_SUCCESS ? static_cast<int>(*number) : 0);
  CloseParentLibraryKey(&parent);
  return error;
}

DWORD WriteParentDeviceNumber(std::uint16_t n, std::uint16_t number) {
  TraceLog("*** Changing the parent device number for Library%d to %d ", n, number);
  reg::RegKey parent;
  if (DWORD error = OpenParentLibraryKey(n, &parent); error != ERROR_SUCCESS) return error;
  DWORD error = reg::SetDword(parent, kDeviceNumberValue, number);
  if (error != ERROR_SUCCESS) {
    TraceLog("*** Failed to set device number for Library%d. EC %d ", n, error);
  }
  CloseParentLibraryKey(&parent);
  return error;
}

DWORD ReadParentSerialNumber(std::uint16_t n, std::span<char, 32> serial) {
  TraceLog("*** Finding the parent serial number for Library%d", n);
  reg::RegKey parent;
  if (DWORD error = OpenParentLibraryKey(n, &parent); error != ERROR_SUCCESS) return error;
  char read[33] = {};  // one more for the trace's terminator
  DWORD type = 0;
  // The capacity is one less than the buffer, so read[32] stays 0 and ends the string for %s even
  // when all 32 bytes are filled.
  DWORD size = 32;
  DWORD error = reg::QueryValue(parent, kSerialNumberValue, &type, read, &size);
  if (error == ERROR_SUCCESS) {
    std::memcpy(serial.data(), read, 32);
  } else {
    // Clears whatever the failed query may have left, so that the trace prints an empty serial.
    std::memset(read, 0, sizeof read);
  }
  TraceLog("*** Parent serial number for Library%d is %s ", n, read);
  CloseParentLibraryKey(&parent);
  return error;
}

DWORD ReadParentDrives(std::uint16_t n, std::uint16_t* count,
                       std::span<std::uint16_t, kMaxDrives> drives) {
  TraceLog("*** Finding the parent drive information for Library%d", n);
  *count = 0;
  reg::RegKey parent;
  if (DWORD error = OpenParentLibraryKey(n, &parent); error != ERROR_SUCCESS) return error;
  std::string text;
  DWORD error = ReadStringValue(parent, kReservedDrivesValue, kDriveListBufferSize, &text);
  std::uint16_t read[kMaxDrives] = {};
  std::uint16_t found = error == ERROR_SUCCESS ? ParseDriveList(text, read) : 0;
  TraceLog("*** Found %d drives reserved for Parent of Library%d", found, n);
  if (error == ERROR_SUCCESS) {
    // Copies all kMaxDrives entries, not just those found, so numbers from the caller's earlier
    // list do not survive behind a shorter one.
    std::copy(std::begin(read), std::end(read), drives.begin());
    *count = found;
  }
  CloseParentLibraryKey(&parent);
  return error;
}

DWORD WriteParentDrives(std::uint16_t n, std::uint16_t count,
                        std::span<const std::uint16_t, kMaxDrives> drives) {
  TraceLog("*** Setting the parent drive information for Library%d", n);
  reg::RegKey parent;
  if (DWORD error = OpenParentLibraryKey(n, &parent); error != ERROR_SUCCESS) return error;
  std::string text;
  // Stands as the result when the formatter refuses the list; the registry is then not written and
  // the stored list remains.
  DWORD error = ERROR_INSUFFICIENT_BUFFER;
  // span::first needs a length within the span, so a count above kMaxDrives is cut to it.
  if (FormatDriveList(drives.first(std::min<std::size_t>(count, kMaxDrives)), &text)) {
    error = reg::SetValue(parent, kReservedDrivesValue, reg::REG_SZ,
                          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  if (error != ERROR_SUCCESS) {
    TraceLog("*** Failed to write the drive information for parent of Library%d. %d", n, error);
    CloseParentLibraryKey(&parent);
    return error;
  }
  CloseParentLibraryKey(&parent);
  return ERROR_SUCCESS;
}

}  // namespace tessera
