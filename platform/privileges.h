// The process token's privileges. Saving a registry key needs
// "SeBackupPrivilege" and restoring one "SeRestorePrivilege", enabled in the
// process, as on Windows. A privilege is granted when the process may write
// the machine's registry store (the store file, or its folder while the file
// does not exist yet), and refused otherwise. Once enabled a privilege stays
// enabled for the rest of the process; the set is process-wide and
// thread-safe.
#pragma once

#include <string_view>

#include "platform/win32_types.h"

namespace tessera::platform {

// ERROR_SUCCESS; ERROR_NOT_ALL_ASSIGNED (1300) when the process is not granted
// the privilege; ERROR_NO_SUCH_PRIVILEGE (1313) for an unknown name. Known:
// "SeSecurityPrivilege", "SeBackupPrivilege", "SeRestorePrivilege".
DWORD EnablePrivilege(std::string_view name);
bool IsPrivilegeEnabled(std::string_view name);

// Tests only: disables every privilege again, as in a fresh process.
void ResetPrivilegesForTesting();

}  // namespace tessera::platform
