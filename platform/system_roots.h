// The kernel's trees a program reads or writes beside the machine root:
// sysfs, the device nodes and the SCSI target's configfs folder. Tests move
// each with its variable (TESSERA_SYSFS_ROOT, TESSERA_DEV_ROOT,
// TESSERA_CONFIGFS_ROOT), read on every call; unset or empty, the machine's
// own is used.
//
// Thread safety: reads the environment only.
#pragma once

#include <filesystem>

namespace tessera::platform {

std::filesystem::path SysfsRoot();           // /sys
std::filesystem::path DevRoot();             // /dev
std::filesystem::path ConfigfsTargetRoot();  // /sys/kernel/config/target

}  // namespace tessera::platform
