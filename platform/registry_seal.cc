/*
 * Guards the rows of a registry store with a checksum: a single 64-bit sum of row hashes, kept in
 * the table seal. Triggers on keys and vals call the SQL function tessera_seal to add a new row's
 * hash and take off an old one's, so the sum changes in the same transaction as the row. A check
 * hashes the rows afresh and compares. RegisterSealFunction has to run on a connection before it
 * writes to a sealed store. SealOldStore brings a version 1 store under the seal, and VerifyStore
 * tests a whole store in one snapshot.
 */
#include "platform/registry_seal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>

#include "platform/registry_store.h"
#include "platform/registry_store_file.h"

namespace tessera::reg::internal {

// Can be run again on an existing store: nothing is made twice, and the root key (id 1, parent 0)
// is inserted only when absent. SQLite keeps the text of each CREATE statement and ExpectedSchema
// compares it, so even a changed space inside a definition makes existing stores fail the check.
const char* const kUnsealedSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  lname TEXT NOT NULL,
  boot TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, lname);
CREATE INDEX IF NOT EXISTS keys_volatile ON keys(boot) WHERE boot IS NOT NULL;
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  lname TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, lname);
INSERT OR IGNORE INTO keys(id, parent, name, lname, boot) VALUES(1, 0, '', '', NULL);
)sql";

namespace {

// The row lists the triggers and the check hash, in this order.
#define TESSERA_KEY_ROW(row) "'key', " #row ".id, " #row ".parent, " #row ".name, " #row ".lname, " #row ".boot"
// The leading tag keeps a value row from hashing like a key row. The implicit rowid of vals is
// left out, since VACUUM may renumber it.
#define TESSERA_VALUE_ROW(row) \
  "'value', " #row ".key, " #row ".name, " #row ".lname, " #row ".type, " #row ".data"

// Without IF NOT EXISTS, a second run on a sealed store fails. The triggers see only later
// changes, so the 0 is right only until SealOldStore stores the sum of the rows already there. An
// update takes the old hash off and adds the new: sum 100, old 30, new 45 gives 115. A REPLACE
// that displaces a row fires the delete trigger only with recursive_triggers on; otherwise the old
// hash would stay in the sum.
constexpr const char* kSealSchema =
    "CREATE TABLE seal(id INTEGER PRIMARY KEY CHECK (id = 1), sum INTEGER NOT NULL);\n"
    "INSERT INTO seal(id, sum) VALUES(1, 0);\n"
    "CREATE TRIGGER keys_sealed_insert AFTER INSERT ON keys BEGIN "
    "UPDATE seal SET sum = tessera_seal(sum, 1, " TESSERA_KEY_ROW(NEW) "); END;\n"
    "CREATE TRIGGER keys_sealed_delete AFTER DELETE ON keys BEGIN "
    "UPDATE seal SET sum = tessera_seal(sum, -1, " TESSERA_KEY_ROW(OLD) "); END;\n"
    "CREATE TRIGGER keys_sealed_update AFTER UPDATE ON keys BEGIN "
    "UPDATE seal SET sum = tessera_seal(tessera_seal(sum, -1, " TESSERA_KEY_ROW(OLD) "), 1, "
    TESSERA_KEY_ROW(NEW) "); END;\n"
    "CREATE TRIGGER vals_sealed_insert AFTER INSERT ON vals BEGIN "
    "UPDATE seal SET sum = tessera_seal(sum, 1, " TESSERA_VALUE_ROW(NEW) "); END;\n"
    "CREATE TRIGGER vals_sealed_delete AFTER DELETE ON vals BEGIN "
    "UPDATE seal SET sum = tessera_seal(sum, -1, " TESSERA_VALUE_ROW(OLD) "); END;\n"
    "CREATE TRIGGER vals_sealed_update AFTER UPDATE ON vals BEGIN "
    "UPDATE seal SET sum = tessera_seal(tessera_seal(sum, -1, " TESSERA_VALUE_ROW(OLD) "), 1, "
    TESSERA_VALUE_ROW(NEW) "); END;\n";

// What the check sums: the same rows, read from the tables themselves.
constexpr const char* kSumOfKeys =
    "SELECT tessera_seal(0, 1, " TESSERA_KEY_ROW(keys) ") FROM keys NOT INDEXED";
constexpr const char* kSumOfValues =
    "SELECT tessera_seal(0, 1, " TESSERA_VALUE_ROW(vals) ") FROM vals NOT INDEXED";

#undef TESSERA_KEY_ROW
#undef TESSERA_VALUE_ROW

// FNV-1a over a tagged encoding of each argument, then a bijective mix. Each
// step is a bijection of the state, so a row that differs from another in a
// single byte always hashes differently.
class RowHash {
 public:
  void Byte(std::uint8_t b) {
    h_ ^= b;
    // The factor is odd, so the product modulo 2^64 can be undone; an even one would lose bits.
    h_ *= 0x100000001b3ULL;
  }
  void Bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) Byte(p[i]);
  }
  void Number(std::uint64_t v) {
    // Low byte first on every machine, so a stored sum does not depend on byte order: 258 goes in
    // as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) Byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Leaves the state as it is. Stored seals depend on these constants and on the encoding in
  // HashValue: changing either makes existing sealed stores fail the check.
  std::uint64_t Final() const {
    std::uint64_t z = h_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// The type byte tells integer 1 from text '1', and the length before the bytes tells the columns
// 'ab', 'c' from 'a', 'bc'. NULL is its type byte alone.
void HashValue(sqlite3_value* v, RowHash* hash) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      hash->Byte('i');
      hash->Number(static_cast<std::uint64_t>(sqlite3_value_int64(v)));
      break;
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      std::uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      hash->Byte('f');
      hash->Number(bits);
      break;
    }
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_value_text(v);
      // Asked for after the text, so that it counts the bytes of the UTF-8 form just fetched.
      const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
      hash->Byte('t');
      hash->Number(n);
      hash->Bytes(text, n);
      break;
    }
    case SQLITE_BLOB: {
      const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
      const void* data = sqlite3_value_blob(v);
      hash->Byte('b');
      hash->Number(n);
      // SQLite gives a null pointer for an empty blob; its type byte and zero length still set it
      // apart from NULL.
      if (n != 0) hash->Bytes(data, n);
      break;
    }
    default:
      hash->Byte('n');
      break;
  }
}

// tessera_seal(sum, sign, tag, column...): sum + sign * hash(tag, columns),
// modulo 2^64.
void SealFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 3) {
    sqlite3_result_error(context, "tessera_seal: too few arguments", -1);
    return;
  }
  RowHash hash;
  for (int i = 2; i < argc; ++i) HashValue(argv[i], &hash);
  const auto sum = static_cast<std::uint64_t>(sqlite3_value_int64(argv[0]));
  const std::uint64_t h = hash.Final();
  // Unsigned arithmetic wraps, so rows can be added and removed in any order: 5 - 7 is stored as
  // -2, and adding 7 later gives 5 again.
  const std::uint64_t result = sqlite3_value_int64(argv[1]) < 0 ? sum - h : sum + h;
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(result));
}

using SchemaRow = std::tuple<std::string, std::string, std::string, std::string>;

// The schema rows of `db` (type, name, table, SQL), sorted; false when they
// cannot be read.
bool ReadSchema(sqlite3* db, std::vector<SchemaRow>* rows) {
  rows->clear();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  auto text = [&](int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return p == nullptr ? std::string() : std::string(p);
  };
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows->emplace_back(text(0), text(1), text(2), text(3));
  sqlite3_finalize(stmt);
  // Rows come in order of creation, which can differ between stores with the same schema.
  std::sort(rows->begin(), rows->end());
  return rc == SQLITE_DONE;
}

// The schema a store of `version` has, made once in memory from the same SQL.
const std::vector<SchemaRow>& ExpectedSchema(int version) {
  auto make = [](bool sealed) {
    std::vector<SchemaRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
            SQLITE_OK &&
        RegisterSealFunction(db) == SQLITE_OK &&
        sqlite3_exec(db, kUnsealedSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
        (!sealed || sqlite3_exec(db, kSealSchema, nullptr, nullptr, nullptr) == SQLITE_OK)) {
      ReadSchema(db, &rows);
    }
    sqlite3_close(db);
    return rows;
  };
  // Both lists are made on the first call, whichever version is asked for; later calls share them.
  static const std::vector<SchemaRow> unsealed = make(false);
  static const std::vector<SchemaRow> sealed = make(true);
  // Any version but 1 gets the sealed schema, so the caller has to rule out unknown versions
  // first.
  return version == 1 ? unsealed : sealed;
}

// Runs a query of one integer; false when it gives no row.
bool QueryInt(sqlite3* db, const char* sql, std::int64_t* value, int* rc_out = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  const bool ok = rc == SQLITE_ROW;
  if (ok) *value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  // A query that ends without a row reports SQLITE_DONE here, not an error code.
  if (rc_out != nullptr) *rc_out = ok ? SQLITE_OK : rc;
  return ok;
}

// The sum of a query's single column, modulo 2^64. SQLite's result code.
int SumRows(sqlite3* db, const char* sql, std::uint64_t* sum) {
  // Added up here because SQL's sum() fails on integer overflow, while the seal has to wrap. The
  // rows are added to what *sum already holds, which lets SumOfRows chain two queries.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    *sum += static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SumOfRows(sqlite3* db, std::uint64_t* sum) {
  *sum = 0;
  const int rc = SumRows(db, kSumOfKeys, sum);
  return rc == SQLITE_OK ? SumRows(db, kSumOfValues, sum) : rc;
}

// The checks in one snapshot; the transaction is the caller's.
DWORD VerifyInSnapshot(sqlite3* db, std::vector<std::string>* problems, int max_problems) {
  // Returns the corrupt result even when the message is dropped, because the list is full or the
  // caller passed none.
  auto found = [&](std::string problem) {
    if (problems != nullptr && static_cast<int>(problems->size()) < max_problems) {
      problems->push_back(std::move(problem));
    }
    return ERROR_REGISTRY_CORRUPT;
  };
  std::int64_t version = 0;
  int rc = SQLITE_OK;
  // BEGIN alone takes no snapshot; this first read does. An error that does not mean damage is
  // passed on as it is.
  if (!QueryInt(db, "PRAGMA user_version", &version, &rc)) {
    const DWORD error = ErrorFromSqlite(rc);
    return error == ERROR_REGISTRY_CORRUPT ? found(sqlite3_errmsg(db)) : error;
  }
  // Integrity first: what follows reads the tables, and a damaged b-tree
  // would answer only part of them.
  if (RunStoreCheck(db, "integrity_check", problems, max_problems) != ERROR_SUCCESS) {
    return ERROR_REGISTRY_CORRUPT;
  }
  // A new SQLite database has version 0 and is turned away here.
  if (version != 1 && version != kSealedSchemaVersion) {
    return found("not a registry store of this version");
  }
  std::vector<SchemaRow> schema;
  if (!ReadSchema(db, &schema)) return found(sqlite3_errmsg(db));
  // Extra objects count as well: running ANALYZE would add sqlite_stat1 and make the store fail.
  if (schema != ExpectedSchema(static_cast<int>(version))) {
    return found("its tables, indexes or triggers are not those of a registry store");
  }
  std::int64_t highest = 0, counter = 0;
  if (!QueryInt(db, "SELECT coalesce(max(id), 0) FROM keys", &highest) ||
      !QueryInt(db,
                "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'keys'), 0)",
                &counter)) {
    return found(sqlite3_errmsg(db));
  }
  // A counter ahead is normal, as deleted keys leave it there: highest 7 with counter 9 passes,
  // with counter 6 it does not.
  if (counter < highest) return found("its key counter is behind its highest key");
  if (version == 1) return ERROR_SUCCESS;  // before the seal: nothing more to compare
  std::int64_t seal = 0;
  if (!QueryInt(db, "SELECT sum FROM seal WHERE id = 1", &seal)) return found("its seal is missing");
  std::uint64_t sum = 0;
  if (rc = SumOfRows(db, &sum); rc != SQLITE_OK) {
    // Unlike at the version query, an I/O error while reading the rows counts as damage.
    const DWORD error = ErrorFromSqlite(rc);
    return error == ERROR_REGISTRY_CORRUPT || error == ERROR_REGISTRY_IO_FAILED
               ? found(sqlite3_errmsg(db))
               : error;
  }
  if (sum != static_cast<std::uint64_t>(seal)) {
    return found(
        "its keys and values do not match its seal: a row was changed by something other than "
        "the registry, or damaged");
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Without it, a write to keys or vals in a sealed store fails, as the triggers cannot find the
// function. SQLITE_INNOCUOUS lets triggers call it even with trusted_schema off.
int RegisterSealFunction(sqlite3* db) {
  return sqlite3_create_function_v2(db, "tessera_seal", -1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    SealFunction, nullptr, nullptr, nullptr);
}

// Needs tessera_seal registered on db, and opens no transaction: the caller's has to span the
// call, so that a failure midway can undo the new table and triggers, and no row changes between
// summing and storing.
DWORD SealOldStore(sqlite3* db) {
  if (int rc = sqlite3_exec(db, kSealSchema, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return ErrorFromSqlite(rc);
  }
  std::uint64_t sum = 0;
  if (int rc = SumOfRows(db, &sum); rc != SQLITE_OK) return ErrorFromSqlite(rc);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "UPDATE seal SET sum = ?1 WHERE id = 1", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(sum));
    rc = sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  const std::string version = "PRAGMA user_version = " + std::to_string(kSealedSchemaVersion);
  return ErrorFromSqlite(sqlite3_exec(db, version.c_str(), nullptr, nullptr, nullptr));
}

// Cannot be called inside a transaction, since BEGIN would fail. One snapshot matters: a write
// committed by another process between reading the seal and summing the rows would otherwise look
// like damage.
DWORD VerifyStore(sqlite3* db, std::vector<std::string>* problems, int max_problems) {
  if (int rc = RegisterSealFunction(db); rc != SQLITE_OK) return ErrorFromSqlite(rc);
  if (int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return ErrorFromSqlite(rc);
  }
  const DWORD result = VerifyInSnapshot(db, problems, max_problems);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

}  // namespace tessera::reg::internal
