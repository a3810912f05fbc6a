// The SCSI host adapters the kernel has (sysfs class "scsi_host", entries
// "hostN"): their numbers are the boards of the machine's real SCSI
// addresses, so the virtual adapter must never take one.
//
// Thread safety: reads sysfs on the caller's thread; keeps no state.
#pragma once

#include <set>

namespace tessera::platform {

// The numbers of the kernel's SCSI hosts now; empty when there are none or
// sysfs cannot be read.
std::set<unsigned> KernelScsiHosts();

// The lowest board above every kernel SCSI host (0 when there is none), so
// that a host the kernel adds later takes a number below it only if one is
// free there.
unsigned FirstBoardAboveKernelHosts();

}  // namespace tessera::platform
