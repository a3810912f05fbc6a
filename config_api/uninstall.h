// Uninstall: removes the whole virtual library configuration from the
// registry, restoring every split library's device section as it was before
// the split, and then the driver service (PARTCFGUninstall). Needs no
// context and does not touch an open one.
#pragma once

#include <cstdint>

#include "platform/win32_types.h"

namespace tessera::partcfg {

// The driver service that Uninstall removes, with the image path and display
// name it was installed with.
inline constexpr char kDriverServiceName[] = "vhbadrv";
inline constexpr char kDriverImagePath[] = "\\drivers\\vhbadrv.sys";
inline constexpr char kDriverDisplayName[] = "RemoteDevicePort";

// For each "Library%d" with virtual libraries: deletes their device
// sections, replaces the physical library's section by the copy under
// "ParentLibrary" (without the copy's own "DeviceNumber", so the section is
// exactly as it was before the split) and deletes the library key. A library whose
// "NoOfLibrariesCreated" is 0 or unreadable, or whose records cannot be
// read, keeps its keys. All of it is one registry transaction: 0 when it is
// done, else the error that stopped it, with the registry as it was.
DWORD RemoveVirtualLibraryConfiguration();

// RemoveVirtualLibraryConfiguration (a failure is traced), then, when the
// driver service can be opened: disconnects the adapter's port, unregisters,
// stops the service, waits 2 s and removes the service with its keys. 1 when
// the service was there (whatever its steps gave), 0 when it was not.
std::uint32_t Uninstall();

}  // namespace tessera::partcfg
