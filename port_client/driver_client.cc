#include "port_client/driver_client.h"

#include <unistd.h>

#include <cstring>

#include "port_driver/remote_device_port.h"

namespace tessera::portlink {
namespace {

// Reads at most size - 1 characters, so a field that the driver left without a terminator is not
// overrun.
std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size - 1));
}

}  // namespace

platform::DeviceHandle OpenDevice(std::string_view device_path) {
  return platform::CreateFile(device_path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                              platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_SYSTEM);
}

platform::DeviceHandle OpenControlDevice() { return OpenDevice(rdp::kControlDevicePath); }

std::string PortDevicePath(std::string_view dos_device_name) {
  std::string path = "\\\\.";
  // The test keeps substr from throwing on a name shorter than the prefix; the path is then just
  // the leading part.
  if (dos_device_name.size() > rdp::kDosPrefixLength) {
    path += dos_device_name.substr(rdp::kDosPrefixLength);
  }
  return path;
}

bool GetPortNames(const platform::DeviceHandle& control, std::string_view uid, PortNames* names) {
  rdp::DosDeviceNameBuffer buffer{};
  // The buffer starts zeroed and a longer uid is cut here without an error.
  std::memcpy(buffer.Uid, uid.data(), std::min(uid.size(), kMaxUidLength));
  auto bytes = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&buffer), sizeof(buffer));
  DWORD returned = 0;
  // One buffer serves as input and output. On failure *names stays as it was.
  if (!platform::DeviceIoControl(control, rdp::IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME, bytes, bytes,
                                 &returned)) {
    return false;
  }
  names->dos_device_name = FieldText(buffer.DosDeviceName, sizeof(buffer.DosDeviceName));
  names->scsi_port_name = FieldText(buffer.ScsiPortName, sizeof(buffer.ScsiPortName));
  return true;
}

bool CheckedUid(const char* uid, std::string_view* out) {
  if (uid == nullptr) return false;
  // Looking one character past the limit is enough to tell a uid that is too long, without reading
  // further.
  const std::size_t length = strnlen(uid, kMaxUidLength + 1);
  if (length > kMaxUidLength) return false;
  *out = std::string_view(uid, length);
  // *out points into the caller's string, which must outlive it.
  return true;
}

int ThreadId() { return static_cast<int>(gettid()); }

}  // namespace tessera::portlink
