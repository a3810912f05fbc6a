// Keys and values of the registry; the store is in registry_store.cc.
#include "platform/registry.h"

#include <cstring>
#include <limits>
#include <vector>

#include "platform/registry_store.h"

namespace tessera::reg {

using internal::CallScope;
using internal::CheckKey;
using internal::FindSubkey;
using internal::Guarded;
using internal::Statement;

// A handle is only a key id, with 0 for a closed one. Moving zeroes the source so that two handles
// do not name the key, and closing or destroying a handle has nothing in the store to release.
RegKey::RegKey(RegKey&& other) noexcept : id_(other.id_) { other.id_ = 0; }

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

RegKey::~RegKey() = default;

RegKey RegKey::LocalMachine() { return RegKey(internal::kRootKeyId); }

void RegKey::Close() { id_ = 0; }

namespace {

// Walks `names` down from `id`; ERROR_FILE_NOT_FOUND at the first missing key.
DWORD Walk(CallScope& scope, std::int64_t id, const std::vector<std::string_view>& names,
           std::int64_t* found) {
  // The by-value id serves as the cursor: for the names a, b it becomes the id of a, then that of
  // b beneath it. With no names the starting key itself is the result. The output is written only
  // when the whole path was found.
  for (std::string_view name : names) {
    if (DWORD error = FindSubkey(scope, id, name, &id); error != ERROR_SUCCESS) return error;
  }
  *found = id;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD OpenKey(const RegKey& parent, std::string_view subkey, RegKey* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  // Read before the output is reset, so a caller may pass the same RegKey as parent and out.
  std::int64_t parent_id = parent.id();
  *out = RegKey();
  return Guarded([&]() -> DWORD {
    std::vector<std::string_view> names;
    // The path is split before the scope begins, so a malformed path is refused without opening
    // the store.
    if (DWORD error = internal::SplitPath(subkey, &names); error != ERROR_SUCCESS) return error;
    CallScope scope(CallScope::Kind::kRead);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    std::int64_t id = 0;
    DWORD error = CheckKey(scope, parent_id);
    if (error == ERROR_SUCCESS) error = Walk(scope, parent_id, names, &id);
    // Finish has the last word on the error, so the output is set only after it reports success.
    error = scope.Finish(error);
    if (error == ERROR_SUCCESS) *out = RegKey(id);
    return error;
  });
}

// Walks the path in one write scope and inserts each key that is missing. For the names a, b, c
// where only a exists, a is found, then b and c are inserted. Existing keys keep their own
// volatility whatever the options say.
DWORD CreateKey(const RegKey& parent, std::string_view subkey, RegKey* out, KeyOptions options,
                bool* created) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  // Taken before the reset below, since out may be the parent itself.
  std::int64_t parent_id = parent.id();
  *out = RegKey();
  if (created != nullptr) *created = false;
  return Guarded([&]() -> DWORD {
    std::vector<std::string_view> names;
    if (DWORD error = internal::SplitPath(subkey, &names); error != ERROR_SUCCESS) return error;
    const bool want_volatile = options == KeyOptions::kVolatile;
    CallScope scope(CallScope::Kind::kWrite);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    std::int64_t id = parent_id;
    // Volatility of the key the walk stands on; it decides whether a persistent child may be
    // inserted there.
    bool is_volatile = false;
    bool made = false;
    DWORD error = CheckKey(scope, id, &is_volatile);
    for (std::size_t i = 0; error == ERROR_SUCCESS && i < names.size(); ++i) {
      std::int64_t child = 0;
      error = FindSubkey(scope, id, names[i], &child, &is_volatile);
      // Cleared for each name so that created describes the last key alone. An existing final key,
      // or an empty list of names, reports false.
      made = false;
      if (error == ERROR_FILE_NOT_FOUND) {
        // A persistent key may not hang beneath a volatile one, as it would outlive its parent.
        // The test needs is_volatile to still describe the parent after the failed lookup.
        if (is_volatile && !want_volatile) {
          error = ERROR_CHILD_MUST_BE_VOLATILE;
          break;
        }
        error = internal::InsertKey(scope, id, names[i], want_volatile, &child);
        is_volatile = want_volatile;
        made = true;
      }
      id = child;
    }
    error = scope.Finish(error);
    if (error != ERROR_SUCCESS) return error;
    *out = RegKey(id);
    if (created != nullptr) *created = made;
    return ERROR_SUCCESS;
  });
}

// The index is a position in the order of lname, worked out afresh on each call, so changes
// between calls shift it. With keys a, b, c, deleting a after reading index 0 makes index 1 give c
// and skip b; delete from the highest index down instead.
DWORD EnumKey(const RegKey& key, DWORD index, std::string* name) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> DWORD {
    CallScope scope(CallScope::Kind::kRead);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    DWORD error = CheckKey(scope, key.id());
    Statement stmt;
    if (error == ERROR_SUCCESS) {
      // Keys with a null boot are listed in any boot, the others only when their boot id matches,
      // so volatile keys from before a restart stay hidden.
      error = scope.conn().Prepare(
          "SELECT name FROM keys WHERE parent = ?1 AND (boot IS NULL OR boot = ?2) "
          "ORDER BY lname LIMIT 1 OFFSET ?3",
          &stmt);
    }
    if (error == ERROR_SUCCESS) {
      stmt.Bind(1, key.id());
      stmt.Bind(2, scope.boot());
      stmt.Bind(3, std::int64_t{index});
      int rc = stmt.Step();
      if (rc == SQLITE_ROW) {
        *name = stmt.Text(0);
      } else {
        // No row means that the index is at or past the number of visible subkeys, which ends an
        // enumeration.
        error = rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : internal::ErrorFromSqlite(rc);
      }
    }
    return scope.Finish(error);
  });
}

DWORD EnumValue(const RegKey& key, DWORD index, std::string* name, DWORD* type) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> DWORD {
    CallScope scope(CallScope::Kind::kRead);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    DWORD error = CheckKey(scope, key.id());
    Statement stmt;
    if (error == ERROR_SUCCESS) {
      // Values come in rowid order, not by name as subkeys do in EnumKey.
      error = scope.conn().Prepare(
          "SELECT name, type FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2", &stmt);
    }
    if (error == ERROR_SUCCESS) {
      stmt.Bind(1, key.id());
      stmt.Bind(2, std::int64_t{index});
      int rc = stmt.Step();
      if (rc == SQLITE_ROW) {
        *name = stmt.Text(0);
        if (type != nullptr) *type = static_cast<DWORD>(stmt.Int(1));
      } else {
        error = rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : internal::ErrorFromSqlite(rc);
      }
    }
    return scope.Finish(error);
  });
}

// Both counts are read in one scope, and neither output is written unless both succeed. Either
// pointer may be null.
DWORD QueryInfoKey(const RegKey& key, DWORD* subkeys, DWORD* values) {
  return Guarded([&]() -> DWORD {
    CallScope scope(CallScope::Kind::kRead);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    DWORD error = CheckKey(scope, key.id());
    DWORD keys = 0;
    if (error == ERROR_SUCCESS) error = internal::CountSubkeys(scope, key.id(), &keys);
    Statement stmt;
    if (error == ERROR_SUCCESS) {
      error = scope.conn().Prepare("SELECT count(*) FROM vals WHERE key = ?1", &stmt);
    }
    if (error == ERROR_SUCCESS) {
      stmt.Bind(1, key.id());
      int rc = stmt.Step();
      // A count query yields a row even for a key without values, so anything else is a failure.
      if (rc != SQLITE_ROW) {
        error = internal::ErrorFromSqlite(rc);
      } else {
        if (subkeys != nullptr) *subkeys = keys;
        if (values != nullptr) *values = static_cast<DWORD>(stmt.Int(0));
      }
    }
    return scope.Finish(error);
  });
}

// Size holds the buffer's capacity on entry and the stored length on return. Null data asks for
// type and length only, and with both pointers null the call just tests that the value exists.
// Data without a size is refused because its capacity would be unknown.
DWORD QueryValue(const RegKey& key, std::string_view name, DWORD* type, void* data, DWORD* size) {
  if (size == nullptr && data != nullptr) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> DWORD {
    CallScope scope(CallScope::Kind::kRead);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    DWORD error = CheckKey(scope, key.id());
    Statement stmt;
    if (error == ERROR_SUCCESS) {
      error =
          scope.conn().Prepare("SELECT type, data FROM vals WHERE key = ?1 AND lname = ?2", &stmt);
    }
    if (error == ERROR_SUCCESS) {
      stmt.Bind(1, key.id());
      // The lookup goes through the lower-cased name, so letter case does not matter.
      stmt.Bind(2, internal::LowerName(name));
      int rc = stmt.Step();
      if (rc == SQLITE_DONE) {
        error = ERROR_FILE_NOT_FOUND;
      } else if (rc != SQLITE_ROW) {
        error = internal::ErrorFromSqlite(rc);
      } else {
        auto stored = stmt.Blob(1);
        if (type != nullptr) *type = static_cast<DWORD>(stmt.Int(0));
        if (data != nullptr) {
          // Nothing is copied into a buffer that is too small, but type and size are still
          // reported: a 4-byte value read with a capacity of 2 gives ERROR_MORE_DATA and a size of
          // 4, enough for a retry.
          if (*size < stored.size()) {
            error = ERROR_MORE_DATA;
          } else if (!stored.empty()) {
            std::memcpy(data, stored.data(), stored.size());
          }
        }
        // Must follow the capacity test, which still needs the caller's number.
        if (size != nullptr) *size = static_cast<DWORD>(stored.size());
      }
    }
    return scope.Finish(error);
  });
}

DWORD QueryDword(const RegKey& key, std::string_view name, DWORD* value) {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD type = REG_NONE;
  DWORD result = 0;
  DWORD size = sizeof(result);
  DWORD error = QueryValue(key, name, &type, &result, &size);
  // ERROR_MORE_DATA here means more than 4 bytes are stored, so the value is no DWORD whatever its
  // type. The size test catches the opposite case, such as a REG_DWORD holding 2 bytes.
  if (error == ERROR_MORE_DATA || (error == ERROR_SUCCESS && (type != REG_DWORD || size != 4))) {
    return ERROR_UNSUPPORTED_TYPE;
  }
  if (error == ERROR_SUCCESS) *value = result;
  return error;
}

DWORD QueryString(const RegKey& key, std::string_view name, std::string* text) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  // The length and the bytes are read by two separate calls, and another writer may change the
  // value between them. A value that grew starts the loop again; one that shrank is handled by the
  // resize.
  for (;;) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    DWORD error = QueryValue(key, name, &type, nullptr, &size);
    if (error != ERROR_SUCCESS) return error;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
    std::string buffer(size, '\0');
    error = QueryValue(key, name, &type, buffer.data(), &size);
    if (error == ERROR_MORE_DATA) continue;  // rewritten in between
    if (error != ERROR_SUCCESS) return error;
    // Checked again because the second read may have met a value of another type.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
    // Drops the unused tail, after which trailing zero bytes go too: "ab" stored as 3 bytes comes
    // back as 2 characters. REG_EXPAND_SZ text is returned unexpanded.
    buffer.resize(size);
    while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
    *text = std::move(buffer);
    return ERROR_SUCCESS;
  }
}

DWORD SetValue(const RegKey& key, std::string_view name, DWORD type,
               std::span<const std::uint8_t> data) {
  // Lengths are reported through a DWORD, so longer data could not be described by QueryValue.
  if (name.size() > internal::kMaxValueNameLength ||
      data.size() > std::numeric_limits<DWORD>::max()) {
    return ERROR_INVALID_PARAMETER;
  }
  return Guarded([&]() -> DWORD {
    CallScope scope(CallScope::Kind::kWrite);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    DWORD error = CheckKey(scope, key.id());
    if (error == ERROR_SUCCESS) error = internal::PutValue(scope, key.id(), name, type, data);
    return scope.Finish(error);
  });
}

DWORD SetDword(const RegKey& key, std::string_view name, DWORD value) {
  // Stored low byte first: 0x12345678 becomes 78 56 34 12.
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value >> 16),
                           static_cast<std::uint8_t>(value >> 24)};
  return SetValue(key, name, REG_DWORD, bytes);
}

DWORD SetString(const RegKey& key, std::string_view name, std::string_view text) {
  // Guarded also covers building the copy, which may throw before SetValue reaches its own
  // Guarded.
  return Guarded([&]() -> DWORD {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // The terminating zero is part of the stored data, so an empty text takes one byte.
    bytes.push_back(0);
    return SetValue(key, name, REG_SZ, bytes);
  });
}

DWORD DeleteValue(const RegKey& key, std::string_view name) {
  return Guarded([&]() -> DWORD {
    CallScope scope(CallScope::Kind::kWrite);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    DWORD error = CheckKey(scope, key.id());
    Statement stmt;
    if (error == ERROR_SUCCESS) {
      error = scope.conn().Prepare("DELETE FROM vals WHERE key = ?1 AND lname = ?2", &stmt);
    }
    if (error == ERROR_SUCCESS) {
      stmt.Bind(1, key.id());
      stmt.Bind(2, internal::LowerName(name));
      int rc = stmt.Step();
      if (rc != SQLITE_DONE) {
        error = internal::ErrorFromSqlite(rc);
      } else if (scope.conn().changes() == 0) {
        // A DELETE that matches no row still succeeds in SQL, so the change count is what reveals
        // a missing value.
        error = ERROR_FILE_NOT_FOUND;
      }
    }
    return scope.Finish(error);
  });
}

DWORD DeleteKey(const RegKey& parent, std::string_view subkey) {
  return Guarded([&]() -> DWORD {
    std::vector<std::string_view> names;
    if (DWORD error = internal::SplitPath(subkey, &names); error != ERROR_SUCCESS) return error;
    CallScope scope(CallScope::Kind::kWrite);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    std::int64_t id = 0;
    DWORD error = CheckKey(scope, parent.id());
    // An empty list of names leaves id at the parent itself, which is why the root has to be ruled
    // out by id below.
    if (error == ERROR_SUCCESS) error = Walk(scope, parent.id(), names, &id);
    // HKEY_LOCAL_MACHINE itself cannot go, nor a key that has subkeys.
    DWORD subkeys = 0;
    if (error == ERROR_SUCCESS && id == internal::kRootKeyId) error = ERROR_ACCESS_DENIED;
    // Counted in the same write scope as the deletion; a key with subkeys is refused, so callers
    // remove a tree from its leaves upward.
    if (error == ERROR_SUCCESS) error = internal::CountSubkeys(scope, id, &subkeys);
    if (error == ERROR_SUCCESS && subkeys != 0) error = ERROR_ACCESS_DENIED;
    if (error == ERROR_SUCCESS) error = internal::DeleteTree(scope, id, /*self=*/true);
    return scope.Finish(error);
  });
}

}  // namespace tessera::reg
