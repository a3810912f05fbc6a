#include "platform/registry_volatile_keys.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/registry_store.h"

namespace tessera::reg::internal {
namespace {

struct Value {
  std::string name;
  std::int64_t type = 0;
  std::vector<std::uint8_t> data;
};

struct VolatileKey {
  std::vector<std::string> path;  // names from the root down
  std::vector<Value> values;
};

// A prepared statement that finalizes itself.
class Query {
 public:
  Query(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return stmt_; }
  std::string Text(int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p == nullptr ? std::string() : std::string(p);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// The keys of `boot` that are volatile in the store `db`, parents first.
bool ReadVolatileKeys(sqlite3* db, const std::string& boot, std::vector<VolatileKey>* out) {
  struct Row {
    std::int64_t parent;
    std::string name;
  };
  std::map<std::int64_t, Row> keys;
  std::vector<std::int64_t> volatile_ids;
  {
    Query all(db, "SELECT id, parent, name, boot FROM keys");
    if (!all.ok()) return false;
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(all.get(), 0);
      keys[id] = {sqlite3_column_int64(all.get(), 1), all.Text(2)};
      if (sqlite3_column_type(all.get(), 3) != SQLITE_NULL && all.Text(3) == boot) {
        volatile_ids.push_back(id);
      }
    }
    if (rc != SQLITE_DONE) return false;
  }
  Query values(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid");
  if (!values.ok()) return false;
  for (const std::int64_t id : volatile_ids) {
    VolatileKey key;
    for (std::int64_t at = id; at != kRootKeyId; at = keys[at].parent) {
      auto found = keys.find(at);
      if (found == keys.end() || key.path.size() > static_cast<std::size_t>(kMaxDepth)) {
        return false;
      }
      key.path.push_back(found->second.name);
    }
    std::reverse(key.path.begin(), key.path.end());
    sqlite3_reset(values.get());
    sqlite3_bind_int64(values.get(), 1, id);
    int rc;
    while ((rc = sqlite3_step(values.get())) == SQLITE_ROW) {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(values.get(), 2));
      const int size = sqlite3_column_bytes(values.get(), 2);
      key.values.push_back({values.Text(0), sqlite3_column_int64(values.get(), 1),
                            data == nullptr ? std::vector<std::uint8_t>()
                                            : std::vector<std::uint8_t>(data, data + size)});
    }
    if (rc != SQLITE_DONE) return false;
    out->push_back(std::move(key));
  }
  std::stable_sort(out->begin(), out->end(), [](const VolatileKey& a, const VolatileKey& b) {
    return a.path.size() < b.path.size();
  });
  return true;
}

// The id of `name` under `parent`, made (volatile when `boot` is given)
// when missing; 0 on an error.
std::int64_t FindOrMake(sqlite3* db, std::int64_t parent, const std::string& name,
                        const std::string* boot) {
  {
    Query find(db, "SELECT id FROM keys WHERE parent = ?1 AND lname = ?2");
    if (!find.ok()) return 0;
    const std::string lower = LowerName(name);
    sqlite3_bind_int64(find.get(), 1, parent);
    sqlite3_bind_text(find.get(), 2, lower.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(find.get()) == SQLITE_ROW) return sqlite3_column_int64(find.get(), 0);
  }
  Query insert(db, "INSERT INTO keys(parent, name, lname, boot) VALUES(?1, ?2, ?3, ?4)");
  if (!insert.ok()) return 0;
  const std::string lower = LowerName(name);
  sqlite3_bind_int64(insert.get(), 1, parent);
  sqlite3_bind_text(insert.get(), 2, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert.get(), 3, lower.c_str(), -1, SQLITE_TRANSIENT);
  if (boot != nullptr) {
    sqlite3_bind_text(insert.get(), 4, boot->c_str(), -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(insert.get(), 4);
  }
  if (sqlite3_step(insert.get()) != SQLITE_DONE) return 0;
  return sqlite3_last_insert_rowid(db);
}

DWORD AddKey(sqlite3* db, const VolatileKey& key, const std::string& boot) {
  std::int64_t parent = kRootKeyId;
  for (std::size_t i = 0; i < key.path.size(); ++i) {
    const bool last = i + 1 == key.path.size();
    parent = FindOrMake(db, parent, key.path[i], last ? &boot : nullptr);
    if (parent == 0) return ErrorFromSqlite(sqlite3_errcode(db));
  }
  for (const Value& value : key.values) {
    Query insert(db, "INSERT OR REPLACE INTO vals(key, name, lname, type, data) "
                     "VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!insert.ok()) return ErrorFromSqlite(sqlite3_errcode(db));
    const std::string lower = LowerName(value.name);
    sqlite3_bind_int64(insert.get(), 1, parent);
    sqlite3_bind_text(insert.get(), 2, value.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 3, lower.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.get(), 4, value.type);
    if (value.data.empty()) {
      sqlite3_bind_zeroblob(insert.get(), 5, 0);
    } else {
      sqlite3_bind_blob(insert.get(), 5, value.data.data(), static_cast<int>(value.data.size()),
                        SQLITE_TRANSIENT);
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return ErrorFromSqlite(sqlite3_errcode(db));
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReplaceVolatileKeys(sqlite3* copy, const std::string& current, const std::string& boot) {
  std::vector<VolatileKey> keep;
  if (!current.empty()) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(current.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
        !ReadVolatileKeys(db, boot, &keep)) {
      keep.clear();  // what could not be read whole is not carried
    }
    sqlite3_close(db);
  }
  if (int rc = sqlite3_exec(copy, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return ErrorFromSqlite(rc);
  }
  DWORD error = ErrorFromSqlite(sqlite3_exec(
      copy,
      "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE boot IS NOT NULL);"
      "DELETE FROM keys WHERE boot IS NOT NULL;",
      nullptr, nullptr, nullptr));
  for (const VolatileKey& key : keep) {
    if (error != ERROR_SUCCESS) break;
    error = AddKey(copy, key, boot);
  }
  if (error == ERROR_SUCCESS) {
    error = ErrorFromSqlite(sqlite3_exec(copy, "COMMIT", nullptr, nullptr, nullptr));
  }
  if (error != ERROR_SUCCESS) sqlite3_exec(copy, "ROLLBACK", nullptr, nullptr, nullptr);
  return error;
}

}  // namespace tessera::reg::internal
