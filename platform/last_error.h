// The thread's last error, as GetLastError and SetLastError keep it: one
// 32-bit value per thread, zero when a thread starts.
//
// One value per thread for the whole process, as Windows keeps it: every
// shared library links its own copy of this layer, so these two functions
// are exported and the dynamic linker binds every copy's calls to one of
// them. A library's caller then reads the error that the library set.
#pragma once

#include "platform/win32_types.h"

namespace tessera {

__attribute__((visibility("default"))) DWORD GetLastError();
__attribute__((visibility("default"))) void SetLastError(DWORD error);

}  // namespace tessera
