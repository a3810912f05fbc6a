/*
 * Carries out the registry's calls on a per-thread SQLite connection, from the opening of the
 * store down to single rows. A call starts in CallScope::Begin, which asks ThreadConnection for a
 * cached or newly checked connection and opens a transaction, or a savepoint when the thread
 * already has a transaction. The store operations then run on that scope with statements cached in
 * the connection, and Finish commits or rolls back and records damage on the connection. That
 * record is what makes ThreadConnection reopen, and so recheck, the store on a later call. Shared
 * between threads are only the busy timeout and the injected test failure.
 */
#include "platform/registry_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/registry_seal.h"
#include "platform/registry_store_file.h"
#include "platform/thread_annotations.h"

namespace tessera::reg {
namespace internal {
namespace {

// Long enough for any burst of other writers; a store locked longer than this
// is reported as ERROR_BUSY. Not scaled by TESSERA_TIME_SCALE: it bounds a
// failure, it is not a wait of the system's own.
constexpr int kDefaultBusyTimeoutMs = 30000;
// A changed value reaches a connection the next time ThreadConnection hands it out, through
// ApplyBusyTimeout.
std::atomic<int> busy_timeout_ms{kDefaultBusyTimeoutMs};

// Process-wide fault injection for tests.
struct InjectedFailure {
  // The three fields below change together under this lock, so that one armed failure is counted
  // exactly across all threads.
  std::mutex mu;
  // Writing calls still to be let through before the failures start.
  int after GUARDED_BY(mu) = 0;
  // ERROR_SUCCESS means that nothing is armed.
  DWORD error GUARDED_BY(mu) = ERROR_SUCCESS;
  // Failures left to deliver; a negative number has no end.
  int count GUARDED_BY(mu) = 0;
};
// Allocated once and never freed, so threads still running at process exit can use it.
InjectedFailure& Injected() {
  static InjectedFailure* injected = new InjectedFailure;
  return *injected;
}

// Connections of this thread, most recently used first. A handful is kept so
// that tests switching machine roots do not pile up open files.
constexpr std::size_t kMaxCachedConnections = 8;
// The list owns the connections, so they close when the thread ends. Pointers from
// ThreadConnection are borrowed from here.
thread_local std::list<std::unique_ptr<Connection>> thread_connections;

}  // namespace

// The low byte of an extended result code is its primary code, so SQLITE_BUSY_SNAPSHOT (517 = 2 *
// 256 + 5) becomes 5, SQLITE_BUSY, and is reported as ERROR_BUSY.
DWORD ErrorFromSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL:
      return ERROR_HANDLE_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of other UTF-8 characters
// alone. Stored lname values depend on this mapping, so changing it would make existing rows
// unfindable.
std::string LowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// --- Statement ---

Statement::~Statement() {
  // The connection's cache owns the statement, so it is reset here and not finalized. Without the
  // reset, a SELECT left in the middle of its rows would keep its read open, and the next user of
  // the same text would continue from there.
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back to the cache in the same clean state as in the
    // destructor.
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void Statement::Bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary such as
// LowerName(name) may be bound.
void Statement::Bind(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty name is a real, empty text.
  sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void Statement::BindBlob(int index, std::span<const std::uint8_t> data) {
  // An empty span may hold a null pointer, which would bind NULL; the zero-length blob keeps empty
  // data distinct from NULL.
  if (data.empty()) {
    sqlite3_bind_zeroblob(stmt_, index, 0);
  } else {
    sqlite3_bind_blob64(stmt_, index, data.data(), data.size(), SQLITE_TRANSIENT);
  }
}

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

int Statement::Step() { return sqlite3_step(stmt_); }

std::int64_t Statement::Int(int column) { return sqlite3_column_int64(stmt_, column); }

bool Statement::IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// The text is fetched before its size because fetching may convert the column, and the size must
// be that of the converted text. Using the size also keeps embedded zero bytes.
std::string Statement::Text(int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

// The span points into SQLite's memory and holds only until the next Step or the reset of the
// statement; copy the data to keep it. NULL and a zero-length blob both come back as an empty
// span.
std::span<const std::uint8_t> Statement::Blob(int column) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

// --- Connection ---

DWORD Connection::Open(const std::string& path, std::unique_ptr<Connection>* out) {
  // The connection made here closes when the lambda returns. After a successful OpenFile the
  // checkpoint at close is allowed again, so the close can move the new tables from the WAL into
  // the file itself.
  auto make_new = [](const std::string& fresh) {
    std::unique_ptr<Connection> maker;
    return OpenFile(fresh, /*fresh=*/true, &maker);
  };
  if (DWORD error = PrepareStoreFile(path, make_new); error != ERROR_SUCCESS) return error;
  return OpenFile(path, /*fresh=*/false, out);
}

// Every early return destroys `conn` and with it closes the handle, which SQLite usually supplies
// even when the open fails. *out is set only after all steps have succeeded.
DWORD Connection::OpenFile(const std::string& path, bool fresh, std::unique_ptr<Connection>* out) {
  std::unique_ptr<Connection> conn(new Connection);
  conn->path_ = path;
  // Never SQLITE_OPEN_CREATE: a store that vanished since it was prepared is
  // an error, not a new empty store.
  int rc = sqlite3_open_v2(path.c_str(), &conn->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    DWORD error = ErrorFromSqlite(rc);
    // SQLITE_CANTOPEN has no case of its own in ErrorFromSqlite and arrives as
    // ERROR_REGISTRY_IO_FAILED; at this point it means the file could not be opened. Errors with
    // their own code pass unchanged.
    return error == ERROR_REGISTRY_IO_FAILED ? ERROR_CANTOPEN : error;
  }
  sqlite3_extended_result_codes(conn->db_, 1);
  // A fresh store skips VerifyStore, which would register the function too, yet SealOldStore needs
  // it, so it is registered here for both paths.
  if (rc = RegisterSealFunction(conn->db_); rc != SQLITE_OK) return ErrorFromSqlite(rc);
  // A damaged store is never written, not even by the checkpoint that
  // closing the last connection would make.
  sqlite3_db_config(conn->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Must come before Initialize, which derives its retry deadline from busy_ms_.
  conn->ApplyBusyTimeout();
  if (!fresh) {
    if (DWORD error = VerifyStore(conn->db_, nullptr); error != ERROR_SUCCESS) return error;
  }
  if (DWORD error = conn->Initialize(fresh); error != ERROR_SUCCESS) return error;
  // Reached only by a store that passed the check and the set-up; on the returns above the flag
  // stays set while the connection closes.
  sqlite3_db_config(conn->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  struct stat st {};
  // The device and inode recorded here let ThreadConnection notice later that another file has
  // taken this path.
  if (stat(path.c_str(), &st) != 0) return ERROR_CANTOPEN;
  conn->dev_ = st.st_dev;
  conn->ino_ = st.st_ino;
  *out = std::move(conn);
  return ERROR_SUCCESS;
}

Connection::~Connection() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones, and the handle would leak.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close(db_);
}

// The connection is not closed here, since the caller may still be using it. The flag set on the
// handle takes effect when ThreadConnection drops it later.
void Connection::MarkDamaged() {
  damaged = true;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Connection::ApplyBusyTimeout() {
  // busy_ms_ starts at -1, which the setting never holds, so the first call always applies it.
  int ms = busy_timeout_ms.load();
  if (ms != busy_ms_) {
    sqlite3_busy_timeout(db_, ms);
    busy_ms_ = ms;
  }
}

// Each open sets the journal mode and the sync level; what follows depends on the version. Version
// 2 is then done, version 1 gets its seal, and version 0 gets tables and seal. A higher version is
// refused before anything is written.
DWORD Connection::Initialize(bool fresh) {
  // Setting up WAL and the schema can meet a concurrent first opener; those
  // steps retry for as long as the busy timeout would wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms_);
  // The step runs at least once, even with a timeout of zero. The deadline is checked only between
  // tries, and a try may itself wait for SQLite's busy timeout, so the whole can last longer than
  // the deadline.
  auto retry = [&](auto step) {
    for (;;) {
      int rc = step();
      if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto query_int = [&](const char* sql, std::int64_t* value) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        *value = sqlite3_column_int64(stmt, 0);
        rc = SQLITE_OK;
      }
    }
    // Finalized on every path, so that no open read stands in the way of the switch to WAL below.
    // Finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    return rc;
  };

  std::int64_t version = 0;
  int rc = retry([&] { return query_int("PRAGMA user_version", &version); });
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
  if (version > kSealedSchemaVersion) return ERROR_REGISTRY_CORRUPT;
  if (version == 0 && !fresh) {
    // Only a store whose first set-up never finished (no tables at all) is
    // set up here; anything else without our version is not our store.
    std::int64_t tables = 0;
    rc = retry([&] { return query_int("SELECT count(*) FROM sqlite_schema", &tables); });
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    if (tables != 0) return ERROR_REGISTRY_CORRUPT;
  }

  // This stays ahead of BEGIN IMMEDIATE because SQLite cannot switch to WAL inside a transaction.
  // On a store already in WAL mode it changes nothing.
  rc = retry([&] {
    sqlite3_stmt* stmt = nullptr;
    int r = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
    if (r == SQLITE_OK) {
      r = sqlite3_step(stmt);
      if (r == SQLITE_ROW) {
        const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // A store that cannot switch (read-only) answers its old mode.
        r = (mode != nullptr && std::string_view(mode) == "wal") ? SQLITE_OK : SQLITE_READONLY;
      }
    }
    sqlite3_finalize(stmt);
    return r;
  });
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
  // In WAL mode NORMAL keeps the store consistent at any crash; a commit is
  // durable once the process has returned from it, short of a power loss.
  if (rc = sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return ErrorFromSqlite(rc);
  }
  if (version == kSealedSchemaVersion) return ERROR_SUCCESS;

  // A new store, or one from before the seal: its tables (when missing) and
  // its seal, at once. Another process may have done it meanwhile.
  rc = retry([&] { return sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); });
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
  // Read again under the write lock, as the first reading may be stale. If two processes both saw
  // 0 and the other one finished first, this reads 2, the set-up is skipped and an empty
  // transaction is committed.
  DWORD error = ErrorFromSqlite(query_int("PRAGMA user_version", &version));
  if (error == ERROR_SUCCESS && version < kSealedSchemaVersion) {
    error = ErrorFromSqlite(sqlite3_exec(db_, kUnsealedSchema, nullptr, nullptr, nullptr));
    if (error == ERROR_SUCCESS) error = SealOldStore(db_);
  }
  if (error == ERROR_SUCCESS) error = ErrorFromSqlite(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
  // Also covers a COMMIT that failed and left the transaction open. If SQLite has already rolled
  // back, this fails harmlessly and the first error is still the one returned.
  if (error != ERROR_SUCCESS) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return error;
}

DWORD Connection::Prepare(const char* sql, Statement* out) {
  // Compares pointers, not characters, and stores the pointer. Pass string literals or other text
  // that outlives the connection; a buffer reused for different SQL would find the wrong
  // statement.
  for (auto& [text, stmt] : statements_) {
    if (text == sql) {
      *out = Statement(stmt);
      return ERROR_SUCCESS;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return ErrorFromSqlite(rc);
  }
  statements_.emplace_back(sql, stmt);
  *out = Statement(stmt);
  return ERROR_SUCCESS;
}

// Runs the SQL to its end and drops any rows, leaving no statement open. ReadSnapshot relies on
// this for the read that fixes its snapshot.
DWORD Connection::Exec(const char* sql) {
  return ErrorFromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

// The path is looked up on every call, so a changed machine root takes effect at once. The pointer
// stays valid only until the cache drops the connection, which a later call on this thread may do.
DWORD ThreadConnection(Connection** out) {
  std::string path = platform::RegistryPath().string();
  auto& cache = thread_connections;
  auto it = std::find_if(cache.begin(), cache.end(),
                         [&](const std::unique_ptr<Connection>& c) { return c->path() == path; });
  if (it != cache.end()) {
    // A store file replaced or removed under the same path (a new machine
    // root in the same place) needs a new connection, unless this thread is
    // inside a transaction on the old one.
    struct stat st {};
    bool same = stat(path.c_str(), &st) == 0 && (*it)->SameFile(st.st_dev, st.st_ino);
    // A connection with an open transaction is kept even when damaged or replaced, because
    // dropping it would close it under the scope that still points to it.
    if ((same && !(*it)->damaged) || (*it)->in_transaction) {
      cache.splice(cache.begin(), cache, it);
      cache.front()->ApplyBusyTimeout();
      *out = cache.front().get();
      return ERROR_SUCCESS;
    }
    // Dropped before the new open, so that if the open fails, the next call starts afresh and does
    // not find the old connection.
    cache.erase(it);
  }
  std::unique_ptr<Connection> conn;
  if (DWORD error = Connection::Open(path, &conn); error != ERROR_SUCCESS) return error;
  cache.push_front(std::move(conn));
  // Evicts from the least recently used end, passing over connections in a transaction and never
  // reaching the new one in front. With nine entries and the last in a transaction, the eighth
  // goes. If all the others are in transactions, the cache stays over its limit.
  for (auto victim = std::prev(cache.end());
       cache.size() > kMaxCachedConnections && victim != cache.begin();) {
    // Taken before the erase, which makes `victim` invalid.
    auto prev = std::prev(victim);
    if (!(*victim)->in_transaction) cache.erase(victim);
    victim = prev;
  }
  *out = cache.front().get();
  return ERROR_SUCCESS;
}

// With after = 2 and count = 1, two writing calls pass, the third gets the error and the fourth
// passes again, as the count has reached 0 and cleared it.
DWORD TakeInjectedWriteFailure() {
  InjectedFailure& f = Injected();
  std::lock_guard lock(f.mu);
  if (f.error == ERROR_SUCCESS) return ERROR_SUCCESS;
  if (f.after > 0) {
    --f.after;
    return ERROR_SUCCESS;
  }
  DWORD error = f.error;
  if (f.count > 0 && --f.count == 0) f.error = ERROR_SUCCESS;
  return error;
}

// --- CallScope ---

CallScope::~CallScope() {
  // Reached with an open scope when the caller left early, by a return or an exception; the error
  // status makes Finish roll back.
  if (open_) Finish(ERROR_OPERATION_ABORTED);
}

DWORD CallScope::Begin() {
  if (kind_ == Kind::kWrite) {
    // Comes before the connection is touched, so an injected failure leaves the store alone and
    // the scope unopened.
    if (DWORD error = TakeInjectedWriteFailure(); error != ERROR_SUCCESS) return error;
  }
  if (DWORD error = ThreadConnection(&conn_); error != ERROR_SUCCESS) return error;
  // ThreadConnection hands out a damaged connection only while a transaction is open on it, so
  // this stops the remaining writes of that transaction.
  if (kind_ == Kind::kWrite && conn_->damaged) return ERROR_REGISTRY_CORRUPT;
  // Kept for the whole call, so all its operations judge volatile keys by the same boot id.
  boot_ = platform::BootId();
  nested_ = conn_->in_transaction;
  if (nested_) {
    // The transaction has already ended inside SQLite. Without this check a nested call would run
    // outside it, and a write's savepoint would begin a transaction of its own.
    if (conn_->transaction_error != ERROR_SUCCESS) return conn_->transaction_error;
    if (kind_ == Kind::kWrite) {
      if (DWORD error = conn_->Exec("SAVEPOINT call"); error != ERROR_SUCCESS) return error;
    }
  } else {
    // IMMEDIATE takes the write lock up front, so a writer waits for others
    // at the start instead of failing on a stale snapshot later.
    const char* begin = kind_ == Kind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN";
    if (DWORD error = conn_->Exec(begin); error != ERROR_SUCCESS) return error;
  }
  // Set before the clean-up below, because Finish does nothing on a scope that is not open and a
  // failed clean-up must be rolled back.
  open_ = true;
  if (kind_ == Kind::kWrite && conn_->cleaned_boot != boot_) {
    // Volatile keys of an earlier boot are gone: remove them before any
    // write, so that their names are free again.
    Statement values, keys;
    // Values go first, since the subquery finds them through the key rows that the second
    // statement deletes. Non-volatile keys have a NULL boot and match neither statement.
    DWORD error = conn_->Prepare(
        "DELETE FROM vals WHERE key IN "
        "(SELECT id FROM keys WHERE boot IS NOT NULL AND boot <> ?1)",
        &values);
    if (error == ERROR_SUCCESS) {
      values.Bind(1, boot_);
      error = ErrorFromSqlite(values.Step());
    }
    if (error == ERROR_SUCCESS) {
      error = conn_->Prepare("DELETE FROM keys WHERE boot IS NOT NULL AND boot <> ?1", &keys);
    }
    if (error == ERROR_SUCCESS) {
      keys.Bind(1, boot_);
      error = ErrorFromSqlite(keys.Step());
    }
    if (error != ERROR_SUCCESS) return Finish(error);
  }
  return ERROR_SUCCESS;
}

// Returns the status to report, which may differ from the one passed in: a success turns into an
// error when the commit fails. On a scope that never opened or is already finished, it passes the
// status through.
DWORD CallScope::Finish(DWORD status) {
  if (!open_) return status;
  open_ = false;
  if (status == ERROR_REGISTRY_CORRUPT) conn_->MarkDamaged();
  if (nested_) {
    if (kind_ == Kind::kWrite) {
      if (status == ERROR_SUCCESS) {
        status = conn_->Exec("RELEASE call");
      }
      // ROLLBACK TO undoes this call's changes but leaves the savepoint in place, so RELEASE must
      // follow. Earlier calls of the outer transaction keep their changes. In autocommit the
      // transaction is gone, and the savepoint with it.
      if (status != ERROR_SUCCESS && !conn_->autocommit()) {
        conn_->Exec("ROLLBACK TO call");
        conn_->Exec("RELEASE call");
      }
    }
    // After some errors (disk full, I/O) SQLite rolls back the whole
    // transaction by itself; the scope's later calls and Commit must fail.
    if (conn_->autocommit() && conn_->transaction_error == ERROR_SUCCESS) {
      // The fallback keeps transaction_error from staying ERROR_SUCCESS when the call itself
      // succeeded but the transaction is gone.
      conn_->transaction_error = status != ERROR_SUCCESS ? status : ERROR_REGISTRY_IO_FAILED;
    }
    return status;
  }
  if (status == ERROR_SUCCESS) {
    // A read commits too, which ends its snapshot.
    status = conn_->Exec("COMMIT");
    // Recorded only after a commit of the call's own. A nested write does not record it, since the
    // outer transaction may still roll back the clean-up; later nested writes therefore repeat it.
    if (status == ERROR_SUCCESS && kind_ == Kind::kWrite) conn_->cleaned_boot = boot_;
  }
  // A COMMIT refused as busy leaves the transaction open; left so, it would make the next BEGIN on
  // this connection fail.
  if (status != ERROR_SUCCESS && !conn_->autocommit()) conn_->Exec("ROLLBACK");
  return status;
}

// --- Store operations ---

DWORD CheckKey(CallScope& scope, std::int64_t id, bool* is_volatile) {
  if (id <= 0) return ERROR_INVALID_HANDLE;
  Statement stmt;
  if (DWORD error = scope.conn().Prepare("SELECT boot FROM keys WHERE id = ?1", &stmt);
      error != ERROR_SUCCESS) {
    return error;
  }
  stmt.Bind(1, id);
  int rc = stmt.Step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  bool vol = !stmt.IsNull(0);
  // Rows of an earlier boot stay in the table until a write removes them, so reads must treat them
  // as deleted themselves.
  if (vol && stmt.Text(0) != scope.boot()) return ERROR_KEY_DELETED;
  if (is_volatile != nullptr) *is_volatile = vol;
  return ERROR_SUCCESS;
}

// Matches by the lower-case name, so "Config" and "CONFIG" find the same key. *id and *is_volatile
// are written only on success.
DWORD FindSubkey(CallScope& scope, std::int64_t parent, std::string_view name, std::int64_t* id,
                 bool* is_volatile) {
  Statement stmt;
  if (DWORD error =
          scope.conn().Prepare("SELECT id, boot FROM keys WHERE parent = ?1 AND lname = ?2", &stmt);
      error != ERROR_SUCCESS) {
    return error;
  }
  stmt.Bind(1, parent);
  stmt.Bind(2, LowerName(name));
  int rc = stmt.Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  bool vol = !stmt.IsNull(1);
  if (vol && stmt.Text(1) != scope.boot()) return ERROR_FILE_NOT_FOUND;
  *id = stmt.Int(0);
  if (is_volatile != nullptr) *is_volatile = vol;
  return ERROR_SUCCESS;
}

// Checks neither the parent nor the length of the name; the caller has to do so in the same scope.
DWORD InsertKey(CallScope& scope, std::int64_t parent, std::string_view name, bool is_volatile,
                std::int64_t* id) {
  Statement stmt;
  if (DWORD error = scope.conn().Prepare(
          "INSERT INTO keys(parent, name, lname, boot) VALUES(?1, ?2, ?3, ?4)", &stmt);
      error != ERROR_SUCCESS) {
    return error;
  }
  stmt.Bind(1, parent);
  stmt.Bind(2, name);
  stmt.Bind(3, LowerName(name));
  if (is_volatile) {
    stmt.Bind(4, scope.boot());
  } else {
    stmt.BindNull(4);
  }
  int rc = stmt.Step();
  // The id below must be read before another insert on this connection. Inserts made inside
  // triggers do not disturb it, as SQLite restores the value when the trigger ends.
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  *id = scope.conn().last_insert_id();
  return ERROR_SUCCESS;
}

// Both statements walk down from `id` through the parent links. Values go first, because deleting
// the keys removes the links that lead to them. For key 5 with child 7 and grandchild 9, self =
// false deletes the values of all three but only keys 7 and 9. UNION ALL drops no duplicates, so
// the walk ends only if the parent links form no loop.
DWORD DeleteTree(CallScope& scope, std::int64_t id, bool self) {
  static constexpr const char* kDeleteValues =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM vals WHERE key IN (SELECT id FROM tree)";
  static constexpr const char* kDeleteKeys =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM keys WHERE id IN (SELECT id FROM tree WHERE ?2 OR id <> ?1)";
  Statement values, keys;
  if (DWORD error = scope.conn().Prepare(kDeleteValues, &values); error != ERROR_SUCCESS) {
    return error;
  }
  values.Bind(1, id);
  if (int rc = values.Step(); rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  if (DWORD error = scope.conn().Prepare(kDeleteKeys, &keys); error != ERROR_SUCCESS) return error;
  keys.Bind(1, id);
  keys.Bind(2, std::int64_t{self ? 1 : 0});
  if (int rc = keys.Step(); rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  return ERROR_SUCCESS;
}

// Counts direct subkeys only, with the same boot filter as ListSubkeys, so the two agree within
// one scope.
DWORD CountSubkeys(CallScope& scope, std::int64_t id, DWORD* count) {
  Statement stmt;
  if (DWORD error = scope.conn().Prepare(
          "SELECT count(*) FROM keys WHERE parent = ?1 AND (boot IS NULL OR boot = ?2)", &stmt);
      error != ERROR_SUCCESS) {
    return error;
  }
  stmt.Bind(1, id);
  stmt.Bind(2, scope.boot());
  int rc = stmt.Step();
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  *count = static_cast<DWORD>(stmt.Int(0));
  return ERROR_SUCCESS;
}

DWORD PutValue(CallScope& scope, std::int64_t key, std::string_view name, DWORD type,
               std::span<const std::uint8_t> data) {
  // The upsert keeps the value's row, and so its place in the enumeration.
  Statement stmt;
  // The conflict is found by lname, so writing "PATH" over "Path" updates that row and the new
  // spelling replaces the old.
  if (DWORD error = scope.conn().Prepare(
          "INSERT INTO vals(key, name, lname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(key, lname) DO UPDATE SET name = excluded.name, type = excluded.type, "
          "data = excluded.data",
          &stmt);
      error != ERROR_SUCCESS) {
    return error;
  }
  stmt.Bind(1, key);
  stmt.Bind(2, name);
  stmt.Bind(3, LowerName(name));
  stmt.Bind(4, std::int64_t{type});
  stmt.BindBlob(5, data);
  int rc = stmt.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc);
}

// Reads all rows before returning, so the caller may call it again for each subkey. After an error
// *out may hold part of the rows; look at the status first.
DWORD ListSubkeys(CallScope& scope, std::int64_t id, std::vector<SubkeyRow>* out) {
  out->clear();
  Statement stmt;
  if (DWORD error = scope.conn().Prepare(
          "SELECT id, name, boot FROM keys WHERE parent = ?1 AND (boot IS NULL OR boot = ?2) "
          "ORDER BY lname",
          &stmt);
      error != ERROR_SUCCESS) {
    return error;
  }
  stmt.Bind(1, id);
  stmt.Bind(2, scope.boot());
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    out->push_back({stmt.Int(0), stmt.Text(1), !stmt.IsNull(2)});
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc);
}

DWORD ListValues(CallScope& scope, std::int64_t id, std::vector<ValueRow>* out) {
  out->clear();
  Statement stmt;
  if (DWORD error = scope.conn().Prepare(
          "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid", &stmt);
      error != ERROR_SUCCESS) {
    return error;
  }
  stmt.Bind(1, id);
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    // A view into the current row; the push_back below copies it before the next Step makes it
    // invalid.
    auto data = stmt.Blob(2);
    out->push_back({stmt.Text(0), static_cast<DWORD>(stmt.Int(1)), {data.begin(), data.end()}});
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc);
}

// The names are views into `path`, whose text must outlive them. "A\B\" gives "A" and "B", and an
// empty path gives no names and succeeds. A lone "\" fails, because removing the trailing
// separator leaves an empty name.
DWORD SplitPath(std::string_view path, std::vector<std::string_view>* names) {
  names->clear();
  if (path.empty()) return ERROR_SUCCESS;
  if (path.back() == '\\') path.remove_suffix(1);
  for (;;) {
    std::size_t sep = path.find('\\');
    std::string_view name = path.substr(0, sep);
    if (name.empty() || name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    names->push_back(name);
    if (sep == std::string_view::npos) return ERROR_SUCCESS;
    path.remove_prefix(sep + 1);
  }
}

}  // namespace internal

// A count of 0 disarms the failure, a negative count fails every write once `after` has run out,
// and a negative `after` counts as 0.
void InjectWriteFailureForTesting(int after, DWORD error, int count) {
  internal::InjectedFailure& f = internal::Injected();
  std::lock_guard lock(f.mu);
  f.after = after < 0 ? 0 : after;
  f.error = count == 0 ? ERROR_SUCCESS : error;
  f.count = count;
}

// Zero restores the default. The cap of 2^30 keeps the cast to int positive: 0xFFFFFFFF would
// otherwise become -1, and SQLite takes that as no waiting at all.
void SetBusyTimeoutForTesting(DWORD ms) {
  internal::busy_timeout_ms.store(ms == 0 ? internal::kDefaultBusyTimeoutMs
                                          : static_cast<int>(std::min<DWORD>(ms, 1u << 30)));
}

void ReleaseThreadConnections() {
  // Checked first: a worker calls this after every request.
  if (internal::thread_connections.empty()) return;
  // Connections in a transaction stay, as their scope still points to them. A plain CallScope does
  // not set in_transaction, so this must not be called while one is open.
  std::erase_if(internal::thread_connections,
                [](const std::unique_ptr<internal::Connection>& c) { return !c->in_transaction; });
}

}  // namespace tessera::reg
