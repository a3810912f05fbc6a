// The Win32 error a file operation's errno stands for.
#pragma once

#include "platform/win32_types.h"

namespace tessera::platform {

// `fallback` for an errno that has no closer Win32 code.
DWORD Win32ErrorFromErrno(int err, DWORD fallback = ERROR_GEN_FAILURE);

}  // namespace tessera::platform
