// Internal to the registry: the SQLite store behind platform/registry.h.
//
// Connections: one per thread and machine store (keyed by RegistryPath()),
// kept in a small thread-local cache. SQLite itself isolates the connections
// of one process as it does those of different processes, so a thread's open
// Transaction is simply an open SQLite transaction on that thread's
// connection; no connection is ever shared between threads.
//
// Tables: keys(id, parent, name, lname, boot) and vals(key, name, lname,
// type, data). lname is the ASCII lower-case form that names are matched and
// ordered by; boot is NULL for a non-volatile key and the boot id for a
// volatile one. Key ids are never reused (AUTOINCREMENT), so a handle on a
// deleted key cannot reach a later key.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::reg::internal {

inline constexpr std::int64_t kRootKeyId = 1;
// As on Windows: key names up to 255 characters, value names up to 16383,
// trees up to 512 levels.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
inline constexpr int kMaxDepth = 512;

DWORD ErrorFromSqlite(int rc);
std::string LowerName(std::string_view name);

// A cached prepared statement in use; reset and unbound when destroyed. One
// statement text is used by one Statement at a time: read all rows before
// running the same text again (e.g. before recursing).
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;

  void Bind(int index, std::int64_t value);
  void Bind(int index, std::string_view text);
  void BindBlob(int index, std::span<const std::uint8_t> data);
  void BindNull(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  std::int64_t Int(int column);
  bool IsNull(int column);
  std::string Text(int column);
  std::span<const std::uint8_t> Blob(int column);

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens the store at `path`, creating it and its schema when missing
  // (PrepareStoreFile), after the check of registry_seal.h: a damaged store is
  // ERROR_REGISTRY_CORRUPT and is not written.
  static DWORD Open(const std::string& path, std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& path() const { return path_; }
  bool SameFile(dev_t dev, ino_t ino) const { return dev == dev_ && ino == ino_; }

  DWORD Prepare(const char* sql, Statement* out);
  DWORD Exec(const char* sql);
  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
  std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  void ApplyBusyTimeout();
  // Sets `damaged` and stops the checkpoint at close.
  void MarkDamaged();

  // State of the thread's Transaction on this connection.
  bool in_transaction = false;
  // Set when SQLite ended the transaction on its own after an error; later
  // calls of the scope and its Commit answer this error.
  DWORD transaction_error = ERROR_SUCCESS;
  // Set when a call met damage (ERROR_REGISTRY_CORRUPT): the connection then
  // refuses every write, and the next call opens the store again (and checks
  // it) unless a transaction is open.
  bool damaged = false;
  // Boot id whose stale volatile keys this connection last removed.
  std::string cleaned_boot;

 private:
  Connection() = default;
  // `fresh`: a new, empty file being set up as a store, not checked.
  static DWORD OpenFile(const std::string& path, bool fresh, std::unique_ptr<Connection>* out);
  DWORD Initialize(bool fresh);

  std::string path_;
  sqlite3* db_ = nullptr;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int busy_ms_ = -1;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

// The calling thread's connection to the current machine's store.
DWORD ThreadConnection(Connection** out);

// Counts one writing call against InjectWriteFailureForTesting; returns the
// injected error or ERROR_SUCCESS.
DWORD TakeInjectedWriteFailure();

// One registry call. A write is one SQLite transaction of its own, or a
// savepoint inside the thread's Transaction, so that a failed call changes
// nothing. A read outside a Transaction sees one snapshot. Unfinished scopes
// roll back when destroyed.
class CallScope {
 public:
  enum class Kind { kRead, kWrite };
  explicit CallScope(Kind kind) : kind_(kind) {}
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  DWORD Begin();
  // Commits (status 0) or rolls back; returns the call's final status.
  DWORD Finish(DWORD status);

  Connection& conn() { return *conn_; }
  const std::string& boot() const { return boot_; }

 private:
  Kind kind_;
  Connection* conn_ = nullptr;
  std::string boot_;
  bool open_ = false;
  bool nested_ = false;
};

// Store operations; all run inside a CallScope.

// ERROR_SUCCESS when `id` is a live key of this boot, else ERROR_KEY_DELETED
// (ERROR_INVALID_HANDLE for an invalid handle). *is_volatile when given.
DWORD CheckKey(CallScope& scope, std::int64_t id, bool* is_volatile = nullptr);
// ERROR_FILE_NOT_FOUND when `parent` has no live subkey `name`.
DWORD FindSubkey(CallScope& scope, std::int64_t parent, std::string_view name, std::int64_t* id,
                 bool* is_volatile = nullptr);
DWORD InsertKey(CallScope& scope, std::int64_t parent, std::string_view name, bool is_volatile,
                std::int64_t* id);
// Deletes every value and subkey of `id`, and `id` itself when `self`.
DWORD DeleteTree(CallScope& scope, std::int64_t id, bool self);
DWORD CountSubkeys(CallScope& scope, std::int64_t id, DWORD* count);
DWORD PutValue(CallScope& scope, std::int64_t key, std::string_view name, DWORD type,
               std::span<const std::uint8_t> data);

struct SubkeyRow {
  std::int64_t id;
  std::string name;
  bool is_volatile;
};
DWORD ListSubkeys(CallScope& scope, std::int64_t id, std::vector<SubkeyRow>* out);

struct ValueRow {
  std::string name;
  DWORD type;
  std::vector<std::uint8_t> data;
};
DWORD ListValues(CallScope& scope, std::int64_t id, std::vector<ValueRow>* out);

// Runs `body` and turns an escaping exception into an error code, so that
// nothing thrown inside the registry reaches its callers.
template <class F>
DWORD Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

// Splits a "\"-separated path into names; empty names (but for one trailing
// "\") and over-long names are ERROR_INVALID_PARAMETER.
DWORD SplitPath(std::string_view path, std::vector<std::string_view>* names);

}  // namespace tessera::reg::internal
