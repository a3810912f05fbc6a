// Internal to the registry: the volatile keys of a copy being put in the
// store's place (RestoreStoreFrom).
//
// A copy's volatile keys are those of the processes that ran when it was
// made (the SCSI device map of simulators and adapters long gone); restored,
// they would list devices that are not there. They are removed from the copy
// before it goes in place, and the volatile keys of this boot that the
// replaced store holds, those of the processes running now, are put in their
// place when that store is intact. A damaged store gives none: its
// processes enter theirs again when they start.
//
// Thread safety: works on the connection and files it is given only.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/win32_types.h"

namespace tessera::reg::internal {

// In `copy` (an open store, seal function registered, no transaction open):
// removes every volatile key and its values, then adds the keys of boot
// `boot` that are volatile in the intact store file `current` (skipped when
// `current` is empty), with their values, under the same paths (missing
// non-volatile keys on the way are made). One transaction: all or nothing.
// ERROR_SUCCESS or the registry error of SQLite's.
DWORD ReplaceVolatileKeys(sqlite3* copy, const std::string& current, const std::string& boot);

}  // namespace tessera::reg::internal
