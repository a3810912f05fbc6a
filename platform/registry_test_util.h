// Helpers shared by the registry tests.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace tessera::reg::testing {

// Every value and subkey below `key`, one line each, in enumeration order:
// "path|name|type|hex data". Two equal dumps are two equal trees.
inline std::string Dump(const RegKey& key, const std::string& path = "") {
  std::string out;
  std::string name;
  DWORD type = 0;
  for (DWORD i = 0; EnumValue(key, i, &name, &type) == ERROR_SUCCESS; ++i) {
    DWORD size = 0;
    QueryValue(key, name, nullptr, nullptr, &size);
    std::vector<std::uint8_t> data(size);
    QueryValue(key, name, nullptr, data.data(), &size);
    out += path + "|" + name + "|" + std::to_string(type) + "|";
    for (std::uint8_t b : data) {
      char hex[3];
      std::snprintf(hex, sizeof(hex), "%02x", b);
      out += hex;
    }
    out += "\n";
  }
  for (DWORD i = 0; EnumKey(key, i, &name) == ERROR_SUCCESS; ++i) {
    out += path + "\\" + name + "\n";
    RegKey child;
    if (OpenKey(key, name, &child) == ERROR_SUCCESS) out += Dump(child, path + "\\" + name);
  }
  return out;
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// SQLite's own integrity check of the store file, as another program would
// run it: "ok" or its first finding.
inline std::string SqliteIntegrityCheck(const std::string& store) {
  sqlite3* db = nullptr;
  std::string answer = "cannot open";
  if (sqlite3_open(store.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return answer;
}

}  // namespace tessera::reg::testing
