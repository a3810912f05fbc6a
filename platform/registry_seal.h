// Internal to the registry: the seal of a store, and the check every opening
// of a store makes.
//
// SQLite's own checks find damage to the file's structure, but not a changed
// byte inside a row: a flipped bit in a value's data or a key's name is read
// back as if it had been written. The seal is a sum, modulo 2^64, of a hash of
// every row of the keys and values tables (the row's contents, and a key's id;
// not a value's rowid, which VACUUM may renumber). Triggers keep it, in the
// same transaction as each change, so it is never behind. A store is used
// only when, in one snapshot:
//   - SQLite's integrity check finds nothing (this also compares each index
//     with its table, which the quick check does not);
//   - its schema is exactly this store's (same tables, indexes and triggers,
//     same SQL text);
//   - the sum of its rows equals the seal, and the key counter is not behind
//     the highest key id.
//
// The triggers call tessera_seal(), a function every connection that writes
// must register (RegisterSealFunction); a program without it (the sqlite3
// shell) cannot change the store at all, and so cannot leave it unsealed.
//
// Thread safety: the functions use only the connection they are given, which
// the caller may not use on another thread meanwhile.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::reg::internal {

// The schema version of a sealed store. A store of version 1 (before the
// seal) is sealed when it is first opened for writing (SealOldStore).
inline constexpr int kSealedSchemaVersion = 2;

// The tables and the root key of a store of version 1.
extern const char* const kUnsealedSchema;

// Registers tessera_seal() on `db`. SQLITE_OK or SQLite's error.
int RegisterSealFunction(sqlite3* db);

// Adds the seal to a store of version 1 (or to the tables kUnsealedSchema
// just made): the seal table, its triggers, the sum of the rows already there,
// and version 2. Must run inside a write transaction on `db`, with the
// function registered. ERROR_SUCCESS or the registry error of SQLite's.
DWORD SealOldStore(sqlite3* db);

// The whole check described above, inside one read transaction of its own
// (the caller must have none open). ERROR_SUCCESS, ERROR_REGISTRY_CORRUPT
// with up to `max_problems` findings in words appended to *problems (may be
// null), or another error when the store could not be read (ERROR_BUSY, ...).
// A store of version 1 has no seal: only its structure and schema are
// checked. Registers the function itself.
DWORD VerifyStore(sqlite3* db, std::vector<std::string>* problems, int max_problems = 10);

}  // namespace tessera::reg::internal
