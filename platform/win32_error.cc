/*
 * Turns errno values into Win32 codes and Win32 codes into words. The two directions are separate:
 * a switch picks the code, and a table sorted at compile time gives the text by binary search.
 * DescribeWin32Error builds on Win32ErrorText and takes its empty result as the sign of an unknown
 * code. Nothing here keeps state between calls.
 */
#include "platform/win32_error.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace tessera::platform {

// Several errno values share one code, so the result cannot be turned back into the errno. An err
// of 0 has no case either and gives the fallback, not ERROR_SUCCESS; call this only after a
// failure.
DWORD Win32ErrorFromErrno(int err, DWORD fallback) {
  switch (err) {
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    // A missing file gives code 3 just as a missing folder does, since ENOENT does not tell them
    // apart. A caller that tests for ERROR_FILE_NOT_FOUND (2) will not match a code made here.
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    // A used-up quota reads as a full disk to the user.
    case ENOSPC:
    case EDQUOT:
      return ERROR_HANDLE_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    default:
      return fallback;
  }
}

namespace {

// The text views string literals, which last as long as the program, so Win32ErrorText can hand
// them out without a copy. A code without a constant in win32_types.h stands in the table as a
// plain number, such as 1067.
struct ErrorEntry {
  DWORD code;
  std::string_view text;
};

// Sorted by code, for the binary search below.
constexpr ErrorEntry kErrorTexts[] = {
    {ERROR_SUCCESS, "the operation completed successfully"},
    {ERROR_INVALID_FUNCTION, "the function is not supported here"},
    {ERROR_FILE_NOT_FOUND, "the file or device was not found"},
    {ERROR_PATH_NOT_FOUND, "the path was not found"},
    {ERROR_TOO_MANY_OPEN_FILES, "too many files are open"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_INVALID_HANDLE, "the handle is not valid"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERROR_BAD_FORMAT, "the program or file has a bad format"},
    {ERROR_INVALID_DATA, "the data is not valid"},
    {ERROR_OUTOFMEMORY, "out of memory"},
    {ERROR_GEN_FAILURE, "the device failed the request"},
    {ERROR_LOCK_VIOLATION, "another process holds a lock on the file"},
    {ERROR_HANDLE_DISK_FULL, "the disk is full"},
    {ERROR_NOT_SUPPORTED, "the request is not supported"},
    {ERROR_FILE_EXISTS, "the file exists already"},
    {ERROR_INVALID_PARAMETER, "a parameter is not valid"},
    {ERROR_BROKEN_PIPE, "the other side of the connection is gone"},
    {ERROR_SEM_TIMEOUT, "the request timed out"},
    {ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"},
    {ERROR_BUSY, "the resource is busy"},
    {ERROR_ALREADY_EXISTS, "it exists already"},
    {ERROR_FILENAME_EXCED_RANGE, "the file name is too long"},
    {ERROR_MORE_DATA, "more data is available"},
    {ERROR_NO_MORE_ITEMS, "there are no more items"},
    {ERROR_NOT_OWNER, "the caller does not own the lock"},
    {ERROR_TOO_MANY_POSTS, "the semaphore is full"},
    {ERROR_DEVICE_ALREADY_ATTACHED, "the device is attached already"},
    {ERROR_OPERATION_ABORTED, "the operation was aborted"},
    {ERROR_BADDB, "the registry store is not a registry"},
    {ERROR_BADKEY, "the registry key is not valid"},
    {ERROR_CANTOPEN, "the registry key cannot be opened"},
    {ERROR_CANTREAD, "the registry key cannot be read"},
    {ERROR_CANTWRITE, "the registry key cannot be written"},
    {ERROR_REGISTRY_CORRUPT, "the registry store is damaged"},
    {ERROR_REGISTRY_IO_FAILED, "the registry store could not be read or written"},
    {ERROR_NOT_REGISTRY_FILE, "the file is not a registry store"},
    {ERROR_KEY_DELETED, "the registry key was deleted"},
    {ERROR_CHILD_MUST_BE_VOLATILE, "a key under a volatile key must be volatile"},
    {ERROR_DEPENDENT_SERVICES_RUNNING, "other running services depend on the service"},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "the service did not answer in time"},
    {ERROR_SERVICE_ALREADY_RUNNING, "the service is running already"},
    {ERROR_SERVICE_DISABLED, "the service is disabled"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "no such service is installed"},
    {ERROR_SERVICE_NOT_ACTIVE, "the service is not running"},
    {1067, "the process ended unexpectedly"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "the service is marked for deletion"},
    {ERROR_SERVICE_EXISTS, "the service exists already"},
    {ERROR_IO_DEVICE, "the device failed the request"},
    {1167, "the device is not connected"},
    {1205, "the trace log could not be opened"},
    {ERROR_CANCELLED, "the operation was cancelled"},
    {ERROR_NOT_ALL_ASSIGNED, "not every privilege could be given"},
    {ERROR_NO_SUCH_PRIVILEGE, "no such privilege"},
    {ERROR_PRIVILEGE_NOT_HELD, "a needed privilege is not held"},
    {ERROR_TIMEOUT, "the wait timed out"},
    {ERROR_UNSUPPORTED_TYPE, "the type is not supported"},
    {ERROR_NOT_ENOUGH_QUOTA, "more than the limit set for it"},
    {ERROR_DEVICE_IN_USE, "the device is in use"},
};

// Compares each entry with the one before it. The >= refuses equal codes as well as falling ones,
// so a code has at most one text.
constexpr bool Sorted() {
  for (std::size_t i = 1; i < std::size(kErrorTexts); ++i) {
    if (kErrorTexts[i - 1].code >= kErrorTexts[i].code) return false;
  }
  return true;
}
// A new entry in the wrong place stops the build here; otherwise the binary search could miss
// codes that are in the table.
static_assert(Sorted(), "kErrorTexts must be sorted by code");

}  // namespace

std::string_view Win32ErrorText(DWORD code) {
  const auto* end = std::end(kErrorTexts);
  // Finds the first entry whose code is not less than the one asked for. Code 7 lands on the entry
  // for 8, which is why the code is compared again below; a code above 2404 lands on end, which
  // must be tested before it is read.
  const auto* it = std::lower_bound(std::begin(kErrorTexts), end, code,
                                    [](const ErrorEntry& e, DWORD c) { return e.code < c; });
  return it != end && it->code == code ? it->text : std::string_view();
}

// Code 5 gives "permission denied (error 5)"; code 7, which has no entry, gives "error 7".
std::string DescribeWin32Error(DWORD code) {
  const std::string number = "error " + std::to_string(code);
  const std::string_view text = Win32ErrorText(code);
  return text.empty() ? number : std::string(text) + " (" + number + ")";
}

}  // namespace tessera::platform
