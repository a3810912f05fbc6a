// Installation, test and removal of the driver service "vhbadrv" with its
// registry entries. One source, compiled into CHGEMU (the installation at its
// first start with virtual libraries) and PARTCFG (the test and the removal
// at uninstallation); traces go to the trace log of the library that links
// it ("TESSERA.LOG").
//
// The calls keep no state and run on their caller's thread; start-up and
// uninstallation make them one at a time.
#pragma once

#include <string_view>

#include "platform/win32_types.h"

namespace tessera {

// Creates the service (kernel driver, automatic start, normal error control,
// image path = system directory + "\drivers\vhbadrv.sys", display name
// "RemoteDevicePort") and then its "Parameters" key with
// "NumberOfRemoteDevicePorts" = 0 and its event log source. True when the
// service exists afterwards. An existing service is left exactly as it is
// (nothing is written). False, with the Win32 error as the thread's last
// error, when the manager, the system directory or the creation fails;
// failures while writing the registry values are not reported.
bool InstallRemoteDevicePortDriver();

// True when the service can be opened.
bool IsRemoteDevicePortInstalled();

// Deletes the service's event log key and its "Parameters" key, each with
// all subkeys, then marks the service for deletion. Returns 1 when the
// service was deleted, 0 when it could not be opened or deleted (the keys
// are deleted all the same) or when `service_name` is empty or holds a '\'
// (then nothing is touched). `image_path` and `display_name` are not used:
// only the service name decides what is removed.
int RemoveRemoteDevicePortDriver(std::string_view service_name, std::string_view image_path,
                                 std::string_view display_name);

}  // namespace tessera
