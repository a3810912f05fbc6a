// The raw library's backend for real devices: Linux SG_IO on the SCSI
// generic node whose sysfs address host:channel:target:lun equals the ABSL
// board:bus:id:lun.
//
// The sysfs tree is taken from TESSERA_SYSFS_ROOT (default /sys) and the
// device nodes from TESSERA_DEV_ROOT (default /dev), read on every call, so
// tests can stand a fake tree in for the machine's.
//
// Functions keep no state and may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "raw_scsi/absl.h"
#include "raw_scsi/transport.h"

namespace tessera::cdbxfer {

// The generic node for `absl`: <dev_root>/sgN for the sgN under
// <sysfs_root>/class/scsi_generic whose "device" link ends in
// "host:channel:target:lun" equal to the ABSL; nullopt when there is none.
std::optional<std::filesystem::path> FindSgNode(const std::filesystem::path& sysfs_root,
                                                const std::filesystem::path& dev_root,
                                                const Absl& absl);

// FindSgNode with the roots of the environment.
std::optional<std::filesystem::path> FindSgNodeForMachine(const Absl& absl);

// Runs the command on the node with SG_IO. GOOD gives result 0; another
// status gives that status with its autosense in the outcome; an ioctl or
// transport failure gives kNotDelivered.
Outcome SgExecute(const std::filesystem::path& node, const Command& command);

}  // namespace tessera::cdbxfer
