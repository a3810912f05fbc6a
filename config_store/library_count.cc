/*
 * Counts library keys by opening them in number order, and reads or adds up the virtual library
 * counts stored in them. CountLibrariesChecked does the walk; CountLibraries drops its error, and
 * CountAllVirtualLibraries builds on that to visit each counted library.
 */
#include "config_store/library_count.h"

#include <string>

#include "config_store/library_keys.h"
#include "config_store/registry_names.h"
#include "config_store/registry_values.h"
#include "config_store/trace_log.h"

namespace tessera {

DWORD CountLibrariesChecked(std::uint16_t* count) {
  TraceLog("*** Finding the number of Libraries under tape engine key.");
  std::uint16_t n = 0;
  reg::RegKey engine;
  DWORD status = OpenTapeEngineKey(&engine);
  // The bound keeps the 16-bit n from wrapping to 0 and starting over.
  while (status == ERROR_SUCCESS && n < 0xFFFF) {
    reg::RegKey library;
    DWORD error = reg::OpenKey(engine, LibraryKeyName(n), &library);
    if (error != ERROR_SUCCESS) {
      // A key that is not found is the normal end of the list; any other error means the count may
      // be too low and is passed on.
      if (error != ERROR_FILE_NOT_FOUND) status = error;
      break;
    }
    ++n;
  }
  TraceLog("*** Found %d libraries.", n);
  CloseTapeEngineKey(&engine);
  *count = n;
  return status;
}

DWORD CountLibraries(std::uint16_t* count) {
  // The status can be dropped because *count is set on failure as well.
  CountLibrariesChecked(count);
  return ERROR_SUCCESS;
}

DWORD CountAllVirtualLibraries(std::uint32_t* total) {
  TraceLog("*** Enumerating the tape engine for Virtual Libraries...");
  std::uint16_t libraries = 0;
  CountLibraries(&libraries);
  // At most 65535 values of 32 bits are added, which fits in 64 bits, so the limit below is
  // applied to the true sum.
  std::uint64_t sum = 0;
  for (std::uint16_t n = 0; n < libraries; ++n) {
    reg::RegKey library;
    if (OpenLibraryKey(n, &library) != ERROR_SUCCESS) continue;
    DWORD created = 0;
    DWORD error = ReadDwordValue(library, kNoOfLibrariesCreatedValue, &created);
    if (error == ERROR_SUCCESS) {
      TraceLog("*** Found %d libraries created for Library %s.", created,
               LibraryKeyName(n).c_str());
      sum += created;
    } else {
      TraceLog("*** Could not find the number of libraries created. Ec %d", error);
    }
    CloseLibraryKey(&library);
  }
  *total = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
  TraceLog("*** Found %d virtual libraries.", *total);
  return ERROR_SUCCESS;
}

DWORD ReadVirtualLibraryCount(std::uint16_t n, std::uint16_t* count) {
  TraceLog("*** Finding the number of virtual libraries for Library%d", n);
  *count = 0;
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  DWORD created = 0;
  DWORD error = ReadDwordValue(library, kNoOfLibrariesCreatedValue, &created);
  *count = static_cast<std::uint16_t>(created);
  TraceLog("*** Number of virtual libraries for Library%d is %d ", n, *count);
  CloseLibraryKey(&library);
  return error;
}

}  // namespace tessera
