// COrrinRegistry: the host backup product's registry of its own product and
// of its installed options (host_keys.h), on the local machine or a named
// one. Only the local machine is reachable (an empty name, ".", "localhost"
// or this machine's host name); a machine that cannot be reached reads as a
// machine without the host product: no home directory, no product
// information, nothing installed.
//
// Results: the Get and Is calls answer false (or an empty text) when the key
// or value is missing or unreadable; the Register calls return
// ERROR_SUCCESS or the registry's Win32 error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32_types.h"

namespace tessera::instkit {

// The host product's information: its type word first, its 32-bit version
// value at byte 8 (upper 16 bits the release, e.g. 0x031B).
struct StellanProductInfo {
  std::uint16_t ProductType;
  std::uint8_t Reserved[6];
  std::uint32_t Version;
};
static_assert(offsetof(StellanProductInfo, ProductType) == 0);
static_assert(offsetof(StellanProductInfo, Version) == 8);
static_assert(sizeof(StellanProductInfo) == 12);

class COrrinRegistry {
 public:
  COrrinRegistry() = default;  // the local machine
  explicit COrrinRegistry(std::string_view machine);

  bool reachable() const { return reachable_; }

  // The home directory into `buffer` (capacity characters with terminator);
  // "" when there is none or it does not fit.
  void GetStellanHomeDir(char* buffer, std::size_t capacity) const;
  bool GetStellanProductInfo(StellanProductInfo* info) const;
  bool IsStellanServerInstalled() const;

  bool IsProductInstalled(std::string_view product_key) const;
  // The option's product code, 0 when it is not installed.
  DWORD GetProductCode(std::string_view product_key) const;
  DWORD RegisterProduct(std::string_view product_key, std::string_view display_name) const;
  DWORD UnregisterProduct(std::string_view product_key) const;

 private:
  bool reachable_ = true;
};

}  // namespace tessera::instkit
