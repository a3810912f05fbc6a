// Names of the store's registry keys and values.
//
// All keys lie under HKEY_LOCAL_MACHINE. The tape engine's device sections
// ("DEVICE%d") and the library records ("Library%d", each with its
// "ParentLibrary" subkey) lie under the tape engine key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessera {

inline constexpr std::string_view kTapeEngineKeyPath =
    "SOFTWARE\\Quarrix\\Stellan\\Base\\TapeEngine";
inline constexpr std::string_view kScsiDeviceMapPath = "HARDWARE\\DEVICEMAP\\Scsi";

inline constexpr std::string_view kParentLibraryKey = "ParentLibrary";
inline constexpr std::string_view kParentDeviceInfoValue = "ParentDeviceInfo";
inline constexpr std::string_view kNoOfLibrariesCreatedValue = "NoOfLibrariesCreated";
inline constexpr std::string_view kDeviceNumberValue = "DeviceNumber";
inline constexpr std::string_view kSerialNumberValue = "SerialNumber";
inline constexpr std::string_view kReservedDrivesValue = "ReservedDrives";

// "DEVICE%d"
inline std::string DeviceSectionName(unsigned d) { return "DEVICE" + std::to_string(d); }
// "Library%d"
inline std::string LibraryKeyName(unsigned n) { return "Library" + std::to_string(n); }
// "VirtualLibrary%d"
inline std::string VirtualLibraryValueName(unsigned m) {
  return "VirtualLibrary" + std::to_string(m);
}
// "Scsi Port %d", under kScsiDeviceMapPath
inline std::string ScsiPortKeyName(unsigned p) { return "Scsi Port " + std::to_string(p); }

// The full path of a key under the tape engine key.
inline std::string TapeEngineSubkeyPath(std::string_view name) {
  std::string path(kTapeEngineKeyPath);
  path += '\\';
  path += name;
  return path;
}

}  // namespace tessera
