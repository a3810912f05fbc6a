// Helpers shared by the registry tests.
#pragma once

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

}  // namespace tessera::reg::testing
