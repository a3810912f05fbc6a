// Copying a registry key with its values and subkeys through a temporary
// hive file, and the privileges that saving and restoring a key need.
#pragma once

#include <string_view>

#include "platform/registry.h"
#include "platform/win32_types.h"

namespace tessera {

// Makes `dest_name` under `dest_root` (created when missing) an exact copy
// of `source_name` under `source_root`: its values and subkeys are replaced
// by the source's. The hive file is the first free name "TESSERA00000",
// "TESSERA00001", ... of the machine's temporary folder, created
// exclusively (a name another process takes in between is skipped) and
// readable only by the machine's owner, and is removed on every path.
// Inside a registry transaction the copy belongs to it. Returns 0, or the
// failing step's error: the source's open, the save (ERROR_PRIVILEGE_NOT_HELD
// when the process may not write the registry), the destination's creation
// or the restore. The destination is then as it was, but for being created
// when only the restore failed. 1 would say the privileges could not be
// enabled, which cannot happen here (see EnableBackupPrivileges).
DWORD CopyRegistryKey(const reg::RegKey& source_root, std::string_view source_name,
                      const reg::RegKey& dest_root, std::string_view dest_name);

// Enables "SeSecurityPrivilege", "SeBackupPrivilege" and
// "SeRestorePrivilege" for the rest of the process; each is tried on its own
// and its result is not examined (a privilege refused shows in the save or
// restore that needs it). Always 0: the privileges belong to the process,
// and there is no token that could fail to open.
int EnableBackupPrivileges();

}  // namespace tessera
