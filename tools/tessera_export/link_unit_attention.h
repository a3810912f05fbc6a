// Linking a LUN into a target whose nexus exists makes the kernel's target
// core raise REPORTED LUNS DATA HAS CHANGED on every LUN linked before it.
// Changer programs take that unit attention as a failure of their first
// command (mtx reports page 0x1D as failed), so tessera-export takes it
// itself: one TEST UNIT READY per LUN of the local target, through the LUN's
// SCSI generic node.
//
// The sysfs and /dev roots move with TESSERA_SYSFS_ROOT and TESSERA_DEV_ROOT,
// as tessera-tcmu's do. Thread safety: none needed (no state).
#pragma once

#include <filesystem>

namespace tessera::tools {

// For each lun_N of the loopback target portal group `tpg` (a configfs
// folder): finds the SCSI device HOST:0:TARGET:N from the group's "address",
// and sends it one TEST UNIT READY (10 s at most) through its /dev/sgN. LUNs
// without a generic node (sg not loaded) are left as they are. The number of
// LUNs reached.
int ClearLinkUnitAttentions(const std::filesystem::path& tpg);

}  // namespace tessera::tools
