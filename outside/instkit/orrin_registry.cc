/*
 * Answers questions about the host product and its options from HKEY_LOCAL_MACHINE, and adds or
 * removes option records there. The constructor decides once whether the machine name means this
 * machine, and that flag is tested before a key is opened. Queries fold a failure into their
 * "absent" answer, while registering and unregistering return the error code. An option counts as
 * installed when its key holds a nonzero ProductCode, which RegisterProduct writes as 1. Nothing
 * is cached, so each call reads the registry afresh.
 */
#include "outside/instkit/orrin_registry.h"

#include <unistd.h>

#include <cstring>

#include "outside/instkit/host_keys.h"
#include "platform/registry.h"

namespace tessera::instkit {
namespace {

// The named machine cannot be reached.
constexpr DWORD ERROR_BAD_NETPATH = 53;

std::string OptionKey(std::string_view product_key) {
  return std::string(kOptionsKey) + "\\" + std::string(product_key);
}

// Option keys are single names: a "\" would reach another key.
bool ValidProductKey(std::string_view key) {
  return !key.empty() && key.find('\\') == std::string_view::npos;
}

bool IsLocal(std::string_view machine) {
  if (machine.empty() || machine == "." || machine == "localhost") return true;
  char host[256] = {};
  // The last byte is never handed to gethostname, so the name stays terminated even when it is cut
  // short. A failed call makes a named machine unreachable.
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  return machine == host;
}

}  // namespace

COrrinRegistry::COrrinRegistry(std::string_view machine) : reachable_(IsLocal(machine)) {}

void COrrinRegistry::GetStellanHomeDir(char* buffer, std::size_t capacity) const {
  if (buffer == nullptr || capacity == 0) return;
  // Cleared first, so that each later early return leaves an empty text rather than old contents.
  buffer[0] = '\0';
  if (!reachable_) return;
  reg::RegKey key;
  std::string home;
  // The size must be below the capacity to leave room for the terminator: a capacity of 4 takes
  // "abc", but "abcd" yields "".
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kProductKey, &key) != ERROR_SUCCESS ||
      reg::QueryString(key, "HomeDir", &home) != ERROR_SUCCESS || home.size() >= capacity) {
    return;
  }
  std::memcpy(buffer, home.c_str(), home.size() + 1);
}

bool COrrinRegistry::GetStellanProductInfo(StellanProductInfo* info) const {
  if (!reachable_ || info == nullptr) return false;
  reg::RegKey key;
  DWORD type = 0, version = 0;
  // Both values are read into locals first, so a failure leaves the caller's record untouched.
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kProductKey, &key) != ERROR_SUCCESS ||
      reg::QueryDword(key, "ProductType", &type) != ERROR_SUCCESS ||
      reg::QueryDword(key, "Version", &version) != ERROR_SUCCESS) {
    return false;
  }
  *info = StellanProductInfo{};
  // Keeps only the low 16 bits of the stored value: 0x00010002 gives 2.
  info->ProductType = static_cast<std::uint16_t>(type);
  info->Version = version;
  return true;
}

bool COrrinRegistry::IsStellanServerInstalled() const {
  if (!reachable_) return false;
  reg::RegKey key;
  DWORD server = 0;
  return reg::OpenKey(reg::RegKey::LocalMachine(), kProductKey, &key) == ERROR_SUCCESS &&
         reg::QueryDword(key, "ServerInstalled", &server) == ERROR_SUCCESS && server != 0;
}

bool COrrinRegistry::IsProductInstalled(std::string_view product_key) const {
  return GetProductCode(product_key) != 0;
}

DWORD COrrinRegistry::GetProductCode(std::string_view product_key) const {
  if (!reachable_ || !ValidProductKey(product_key)) return 0;
  reg::RegKey key;
  DWORD code = 0;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), OptionKey(product_key), &key) != ERROR_SUCCESS ||
      reg::QueryDword(key, "ProductCode", &code) != ERROR_SUCCESS) {
    return 0;
  }
  return code;
}

DWORD COrrinRegistry::RegisterProduct(std::string_view product_key,
                                      std::string_view display_name) const {
  if (!reachable_) return ERROR_BAD_NETPATH;
  if (!ValidProductKey(product_key)) return ERROR_INVALID_PARAMETER;
  reg::Transaction transaction;
  reg::RegKey key;
  DWORD result = reg::CreateKey(reg::RegKey::LocalMachine(), OptionKey(product_key), &key);
  if (result == ERROR_SUCCESS) result = reg::SetDword(key, "ProductCode", 1);
  if (result == ERROR_SUCCESS) result = reg::SetString(key, "DisplayName", display_name);
  // Commit is reached only when the key and both values were written; the first error skips the
  // remaining steps and is returned.
  if (result != ERROR_SUCCESS) return result;
  return transaction.Commit();
}

DWORD COrrinRegistry::UnregisterProduct(std::string_view product_key) const {
  if (!reachable_) return ERROR_BAD_NETPATH;
  if (!ValidProductKey(product_key)) return ERROR_INVALID_PARAMETER;
  // The option is deleted by name through its parent key, so a missing parent returns the error
  // from OpenKey.
  reg::RegKey options;
  DWORD result = reg::OpenKey(reg::RegKey::LocalMachine(), kOptionsKey, &options);
  if (result != ERROR_SUCCESS) return result;
  return reg::DeleteKey(options, product_key);
}

}  // namespace tessera::instkit
