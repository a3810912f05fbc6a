// The thread's last error, as GetLastError and SetLastError keep it: one
// 32-bit value per thread, zero when a thread starts.
#pragma once

#include "platform/win32_types.h"

namespace tessera {

DWORD GetLastError();
void SetLastError(DWORD error);

}  // namespace tessera
