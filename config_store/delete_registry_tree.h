// Deleting a registry key with everything beneath it.
#pragma once

#include <string_view>

#include "platform/registry.h"
#include "platform/win32_types.h"

namespace tessera {

// Deletes `subkey` of `root` with all its values and subkeys, depth first.
// Nothing happens when the subkey does not exist (0). When a subkey cannot
// be deleted (no access, or a name longer than 63 characters), the deletion
// stops there instead of trying the same subkey again, and leaves the
// undeletable part, and the keys above it, in place. Returns 0 when the
// subkey is gone, ERROR_INVALID_PARAMETER for an empty name, else the error
// that stopped it; callers that only clean up may ignore it. Traces nothing;
// does not lock.
DWORD DeleteRegistryTree(const reg::RegKey& root, std::string_view subkey);

}  // namespace tessera
