// Whether this machine's registry store can be used, and what a program says
// when it cannot.
//
// Every registry call opens the store through the same check (at each new
// connection, see registry_seal.h), so a program that asks here
// first learns of a damaged, emptied or unreadable store before it reads
// anything, and can stop with an error instead of taking the missing answers
// for an empty configuration.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::reg {

// Opens the store as every registry call does (a missing store on a fresh
// machine is created) and reads its root key: ERROR_SUCCESS, or the error a
// registry call would give: ERROR_REGISTRY_CORRUPT (damaged or 0 bytes),
// ERROR_ACCESS_DENIED (this user may not read it), ERROR_BUSY, ...
DWORD CheckRegistryStore();

// The same for a store that is there: ERROR_SUCCESS, without making one, when
// neither the store nor a log beside it exists (a fresh machine root), so
// that a command that only reads creates nothing.
DWORD CheckRegistryStoreIfPresent();

// One sentence about `error` that names the store, e.g. "the registry store
// /var/lib/tessera/registry.db is damaged (error 1015)" or "permission
// denied: the registry store ... cannot be read by this user (error 5)".
std::string RegistryStoreProblem(DWORD error);
// What the administrator can do about `error` ("" when there is nothing to
// say): for a damaged store, the check and the restore of the last good copy.
std::string RegistryStoreAdvice(DWORD error);

// Why `file` (the store's last good copy, a copy being restored) could not be
// written, in words: "no space left on the device holding FILE (error 39)",
// "permission denied: FILE cannot be written by this user (error 5)", ...
std::string FileWriteProblem(DWORD error, const std::filesystem::path& file);

// For programs at their start: 0 when the store is usable; otherwise writes
// "<program>: <problem>" and the advice to `err` and returns 1 (the exit
// status to use).
int RefuseUnusableRegistryStore(std::FILE* err, std::string_view program);

// The thorough check of a store file (`tessera store check`, and every copy
// before it is kept or put back): the check every opening makes
// (registry_seal.h), and the root key. Opening it changes nothing in it.
struct StoreInspection {
  // ERROR_SUCCESS (intact), ERROR_FILE_NOT_FOUND, ERROR_REGISTRY_CORRUPT,
  // ERROR_ACCESS_DENIED, ...
  DWORD result = ERROR_SUCCESS;
  // What SQLite or the schema check found, at most a screenful.
  std::vector<std::string> problems;
  std::uint64_t keys = 0;
  std::uint64_t values = 0;
};
StoreInspection InspectStoreFile(const std::filesystem::path& file);

}  // namespace tessera::reg
