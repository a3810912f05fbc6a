// The last good copy of the registry store, kept beside it, and putting a
// saved copy back in the store's place.
//
// The copy (<store>.last-good, mode 0600) is a complete SQLite store, made
// from one snapshot (VACUUM INTO), checked (InspectStoreFile) and written
// atomically: a temporary file beside the store, fsync, rename, fsync of the
// folder. A crash leaves the previous copy or the new one, never a part.
//
// Thread safety: every function may be called from any thread; two copies
// made at once both complete, and the later rename wins.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::reg {

// <machine root>/registry.db.last-good.
std::filesystem::path LastGoodCopyPath();

// Replaces the last good copy by a copy of the store as it is now. Must not
// be called inside a Transaction (ERROR_INVALID_FUNCTION). A store found
// damaged is not copied (ERROR_REGISTRY_CORRUPT) and the previous copy stays.
DWORD KeepLastGoodCopy();

// Puts the store file `copy` in the place of this machine's store. The copy
// is copied beside the store, checked there (a damaged or foreign copy:
// ERROR_NOT_REGISTRY_FILE with the findings in *problems, and the store is
// left as it was), made durable and renamed over the store. The store it
// replaces, with its log, is kept as <store>.damaged-<UTC time> (its name in
// *kept_as; empty when there was no store). The copy's volatile keys (the
// device map of the processes of its time) are not restored; the volatile
// keys of this boot in the replaced store, when it is intact, are carried
// over (registry_volatile_keys.h). Processes that still have the old store
// open go on with it until their next call, which opens the new one.
DWORD RestoreStoreFrom(const std::filesystem::path& copy, std::vector<std::string>* problems,
                       std::filesystem::path* kept_as);

}  // namespace tessera::reg
