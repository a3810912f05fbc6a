// The registry (HKEY_LOCAL_MACHINE of one machine) on SQLite.
//
// Win32-shaped: every call returns a Win32 error code (ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MORE_DATA,
// ERROR_KEY_DELETED, ...), paths are "\"-separated as Windows writes them,
// key and value names are case-insensitive and case-preserving.
//
// Store: <machine root>/registry.db in WAL mode, shared by every process of
// the machine. Each call that writes is one atomic SQLite transaction, so a
// process killed at any moment leaves the store consistent. Concurrent
// writers wait (busy timeout) instead of failing; a store that stays locked
// beyond the timeout gives ERROR_BUSY, a damaged store ERROR_REGISTRY_CORRUPT,
// a full disk ERROR_HANDLE_DISK_FULL, other I/O errors
// ERROR_REGISTRY_IO_FAILED. A failed call changes nothing.
//
// Every new connection (one per thread and machine) checks the whole store
// before anything else: SQLite's integrity check, the schema, and the seal
// over every key and value (registry_seal.h). A damaged or emptied (0-byte) store gives
// ERROR_REGISTRY_CORRUPT to every call and is never written, not even by a
// checkpoint; a connection that meets damage later refuses every further
// write. A missing store is created whole (registry_store_file.h), mode 0600;
// a user who may not read the store gets ERROR_ACCESS_DENIED.
//
// Volatile keys (KeyOptions::kVolatile) carry the machine's boot id and are
// treated as absent under any other boot id; a non-volatile key cannot be
// created under a volatile one (ERROR_CHILD_MUST_BE_VOLATILE).
//
// Thread safety: every function may be called from any thread. A RegKey is
// owned by whoever opened it; one RegKey object is not to be used by two
// threads at once. Each thread has its own connection to the store (per
// machine root), so the threads of a process isolate and wait for each other
// exactly as processes do.
//
// The busy timeout is 30 s of real time (not scaled by TESSERA_TIME_SCALE).
// Volatile keys of an earlier boot are removed by the first write under a new
// boot id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32_types.h"

namespace tessera::reg {

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

enum class KeyOptions { kNonVolatile, kVolatile };

// An open key. Invalid when default-made or when an open failed; an invalid
// key closes nothing. Closing does not affect the stored key.
class RegKey {
 public:
  RegKey() = default;
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey();

  // HKEY_LOCAL_MACHINE: always valid, never closed.
  static RegKey LocalMachine();

  bool valid() const { return id_ != 0; }
  void Close();

  // Row id of the key in the store; for the implementation and tests.
  std::int64_t id() const { return id_; }
  explicit RegKey(std::int64_t id) : id_(id) {}

 private:
  std::int64_t id_ = 0;
};

// RegOpenKeyEx: opens an existing key (never creates). `subkey` may be empty
// (a new handle to `parent`) or a "\"-separated path. ERROR_FILE_NOT_FOUND
// when a key on the path is missing; *out stays invalid on failure.
DWORD OpenKey(const RegKey& parent, std::string_view subkey, RegKey* out);

// RegCreateKeyEx: opens the key, creating every missing key on the path.
// *created, when given, tells whether the last key was created here. An
// existing key keeps its volatility whatever `options` say.
DWORD CreateKey(const RegKey& parent, std::string_view subkey, RegKey* out,
                KeyOptions options = KeyOptions::kNonVolatile, bool* created = nullptr);

// RegEnumKeyEx: name of the index-th subkey in name order (case-insensitive
// collation), ERROR_NO_MORE_ITEMS past the last.
DWORD EnumKey(const RegKey& key, DWORD index, std::string* name);

// RegEnumValue: name and type of the index-th value, ERROR_NO_MORE_ITEMS past
// the last.
DWORD EnumValue(const RegKey& key, DWORD index, std::string* name, DWORD* type);

// RegQueryInfoKey: number of subkeys and values; either may be null.
DWORD QueryInfoKey(const RegKey& key, DWORD* subkeys, DWORD* values);

// RegQueryValueEx. `name` empty is the key's default value. With data null,
// *size receives the stored size. With data given, *size holds the capacity
// on entry and the stored size on return; a capacity below it gives
// ERROR_MORE_DATA and leaves the buffer's contents unspecified. Strings are
// returned as stored (a REG_SZ written with its terminator comes back with it).
DWORD QueryValue(const RegKey& key, std::string_view name, DWORD* type, void* data, DWORD* size);

// Convenience readers over QueryValue. QueryDword wants a 4-byte REG_DWORD;
// QueryString a REG_SZ or REG_EXPAND_SZ, returned without its terminating
// zeros. Another type gives ERROR_UNSUPPORTED_TYPE (1630); the out-parameter
// is unchanged on failure.
DWORD QueryDword(const RegKey& key, std::string_view name, DWORD* value);
DWORD QueryString(const RegKey& key, std::string_view name, std::string* text);

// RegSetValueEx: stores `data` under `name` with `type`, replacing any value
// of that name (matched without regard to case; the new spelling is kept).
DWORD SetValue(const RegKey& key, std::string_view name, DWORD type,
               std::span<const std::uint8_t> data);
DWORD SetDword(const RegKey& key, std::string_view name, DWORD value);
// Stores the text with its terminating zero as REG_SZ.
DWORD SetString(const RegKey& key, std::string_view name, std::string_view text);

// RegDeleteValue: ERROR_FILE_NOT_FOUND when there is no such value.
DWORD DeleteValue(const RegKey& key, std::string_view name);

// RegDeleteKey: deletes `subkey` of `parent` with its values. A key that has
// subkeys is refused with ERROR_ACCESS_DENIED, as on Windows. Handles still
// open on the deleted key then answer ERROR_KEY_DELETED.
DWORD DeleteKey(const RegKey& parent, std::string_view subkey);

// RegSaveKey: writes `key` with all its values and subkeys to a new file,
// created exclusively with mode 0600 (ERROR_ALREADY_EXISTS when the file
// exists). Needs "SeBackupPrivilege" enabled (ERROR_PRIVILEGE_NOT_HELD). The
// file is self-contained: magic, version, the tree, and a checksum; volatile
// keys are not saved.
DWORD SaveKey(const RegKey& key, const std::filesystem::path& file);

// RegRestoreKey (no flags): replaces the values and subkeys of `key` by the
// file's, in one transaction. The whole file is read and validated first; a
// missing, truncated, damaged or foreign file gives ERROR_NOT_REGISTRY_FILE
// (or ERROR_FILE_NOT_FOUND) and leaves `key` exactly as it was. Needs
// "SeRestorePrivilege" enabled.
DWORD RestoreKey(const RegKey& key, const std::filesystem::path& file);

// A registry transaction on the calling thread: while it is alive, every
// registry call made by this thread belongs to it, and its writes commit
// together (Commit) or not at all (Rollback, or destruction without Commit).
// Other threads and processes see none of its writes before the commit, and
// wait (busy timeout) to write while it is open. Transactions do not nest: a
// second one on a thread whose transaction is open fails to begin
// (ERROR_ALREADY_EXISTS) and leaves the first one as it was. A call that fails
// inside a transaction changes nothing, and the transaction goes on. Begin,
// commit and destroy a Transaction on the same thread.
class Transaction {
 public:
  Transaction();
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // ERROR_SUCCESS when the transaction began; otherwise the calls of this
  // thread run outside any transaction.
  DWORD status() const { return status_; }
  // The commit's result; on failure nothing of the transaction is kept.
  // One that did not begin answers its status(); after Commit or Rollback,
  // Commit gives ERROR_INVALID_FUNCTION.
  DWORD Commit();
  void Rollback();

 private:
  DWORD status_;
  bool open_ = false;
};

// Closes the store connections this thread keeps between calls (none is in
// a transaction). For threads that touch the registry only now and then and
// live long, such as request workers: they keep no open files for it.
void ReleaseThreadConnections();

// Fault injection for tests: the next `after` writes pass, then `count`
// writes (-1: every later write) fail with `error` and change nothing.
// error 0 clears it. Process-wide; a "write" is one writing call above:
// CreateKey, SetValue (SetDword, SetString), DeleteValue, DeleteKey,
// RestoreKey and Transaction::Commit (a failed commit rolls the whole
// transaction back).
void InjectWriteFailureForTesting(int after, DWORD error, int count = 1);

// Tests only: the busy timeout of every connection from now on (0: back to
// the 30 s default), so that a test of a locked store need not wait 30 s.
void SetBusyTimeoutForTesting(DWORD ms);

}  // namespace tessera::reg
