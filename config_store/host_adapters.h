// Counting the machine's SCSI host adapters, which gives the virtual
// adapter its number.
#pragma once

#include "platform/win32_types.h"

namespace tessera {

// *count := the number of subkeys of "HARDWARE\DEVICEMAP\Scsi" (the host
// adapters, numbered 0 .. count - 1), less one when the adapter of the
// virtual changers is among them: the first "Scsi Port %d" whose "Driver"
// begins with "QXShared" (without regard to case) ends the count there.
// Adapters whose key or "Driver" cannot be read are skipped. On failure to
// open the device map the error is returned and *count is untouched;
// otherwise the status of the last registry call (callers do not use it).
DWORD CountHostAdapters(DWORD* count);

}  // namespace tessera
