// What the PORTLINK operations share about talking to the driver: opening
// its devices, asking it for a port's names, and the C ABI guard of the
// exports.
//
// Every device is opened for read and write, shared for read and write, as
// an existing device with the system attribute. The driver's answers are
// outside input: names are read only up to their fields' ends.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/win32_types.h"

namespace tessera::portlink {

// Longest UID the driver keeps (a 32-byte field with its terminator).
inline constexpr std::size_t kMaxUidLength = 31;

platform::DeviceHandle OpenDevice(std::string_view device_path);
platform::DeviceHandle OpenControlDevice();

// "\\." followed by the DOS device name from its twelfth character on (an
// empty tail when the name is shorter).
std::string PortDevicePath(std::string_view dos_device_name);

struct PortNames {
  std::string dos_device_name;  // at most 63 characters
  std::string scsi_port_name;   // at most 63 characters
};

// IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME for `uid` (at most kMaxUidLength
// characters, checked by the caller) on the control device. False with the
// driver's error as the thread's last error; *names is then untouched.
bool GetPortNames(const platform::DeviceHandle& control, std::string_view uid, PortNames* names);

// The length of a UID handed to an export, or false when it is null or too
// long (the caller then fails with ERROR_INVALID_PARAMETER).
bool CheckedUid(const char* uid, std::string_view* out);

// The id of the calling thread, as traces show it.
int ThreadId();

// Fails an export: sets the thread's last error and returns false.
inline std::uint8_t Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Runs an export's body so that no exception leaves the library.
template <typename Body>
std::uint8_t Guarded(Body body) noexcept {
  try {
    return body() ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    return Fail(ERROR_GEN_FAILURE);
  }
}

}  // namespace tessera::portlink
