// Internal to the registry: the store file as a file, before and around
// SQLite.
//
// A store is made whole or not at all: a new store is set up completely
// (schema included) in a temporary file beside it, made durable and linked
// into place, so no process ever sees a half-made or empty store under the
// store's name. A 0-byte store is therefore damage (an emptied file), never a
// store being made, and it is reported, never replaced. A missing store whose
// write-ahead log holds data is damage too: the log alone is a fragment of a
// store, and SQLite would lay its pages over a new one.
//
// Modes: the store is 0600 (SQLite gives its journal files the store's
// mode). A store of this user's found with wider modes, and its journal
// files, are narrowed to 0600 when opened.
//
// Creating a store and replacing one (restore) take an exclusive flock on the
// store's folder, so that a restore never meets a store being created.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::reg::internal {

// Makes `path` ready for SQLite to open read-write without creating it:
// ERROR_SUCCESS when it exists (creating a missing one through `make_new`,
// which sets up a complete store in the temporary file it is given), else
// ERROR_REGISTRY_CORRUPT (0 bytes, not a regular file, a log without store),
// ERROR_ACCESS_DENIED (this user may not read the store or its folder) or
// ERROR_CANTOPEN.
DWORD PrepareStoreFile(const std::string& path,
                       const std::function<DWORD(const std::string& fresh)>& make_new);

// The checks of an existing store file that need no SQLite: ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND, ERROR_REGISTRY_CORRUPT or ERROR_ACCESS_DENIED.
DWORD CheckStoreFileShape(const std::string& path);

// Whether the write-ahead log of the store at `path` holds data (a missing
// store with such a log is damage, not a fresh machine).
bool LogHoldsData(const std::string& path);

// Runs `pragma` ("quick_check" or "integrity_check") on an open database.
// ERROR_SUCCESS when it answers "ok", else ERROR_REGISTRY_CORRUPT with up to
// `max_problems` of SQLite's findings appended to *problems (may be null).
DWORD RunStoreCheck(sqlite3* db, const char* pragma, std::vector<std::string>* problems,
                    int max_problems = 10);

// Holds the exclusive flock on the folder of a store for its lifetime. ok()
// is false when the folder could not be opened (the caller goes on unlocked
// only where that is safe).
class StoreFolderLock {
 public:
  explicit StoreFolderLock(const std::string& store_path);
  ~StoreFolderLock();
  StoreFolderLock(const StoreFolderLock&) = delete;
  StoreFolderLock& operator=(const StoreFolderLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A new, empty file for a store or copy beside `path`, created exclusively
// with the mode StoreFileMode gives: its name, or "" when it could not be made. Temporaries of
// the same purpose that processes no longer running left beside it (killed
// in the middle of a save) are removed first.
std::string NewTemporaryBeside(const std::string& path, const char* purpose);

// The mode of a store file (the store, its log, a copy) beside `path`: 0660
// in a folder its group may write (a shared machine: the administrators and
// the service write the store), else 0600.
mode_t StoreFileMode(const std::string& path);

// fsync of a file, and of the folder holding a path (after a rename).
bool SyncFile(const std::string& path);
bool SyncFolderOf(const std::string& path);

}  // namespace tessera::reg::internal
