#include "tools/tessera_setup/host_product.h"

#include <cstdio>

#include "outside/instkit/host_keys.h"
#include "platform/registry.h"
#include "platform/win32_error.h"

namespace tessera::setup {
namespace {

constexpr char kRegisteredBy[] = "RegisteredBy";
constexpr char kThisProgram[] = "tessera-setup";
// Must name every value that RegisterHostProduct sets, since removal goes by this list; a value
// missing here would outlive the registration.
const char* const kWritten[] = {"HomeDir", "ProductType", "Version", "ServerInstalled",
                                kRegisteredBy};

int Failed(const char* step, DWORD error) {
  std::fprintf(stderr, "tessera-setup: %s failed: %s\n", step,
               tessera::platform::DescribeWin32Error(error).c_str());
  return 1;
}

}  // namespace

int RegisterHostProduct(const std::string& home, std::uint32_t type, std::uint32_t version) {
  reg::RegKey key;
  std::string existing;
  // The key alone does not count as a registration, because it remains after an unregistration; a
  // nonempty HomeDir does. A registration found is kept even when its home, type or version
  // differs from the arguments.
  if (reg::OpenKey(reg::RegKey::LocalMachine(), instkit::kProductKey, &key) == ERROR_SUCCESS &&
      reg::QueryString(key, "HomeDir", &existing) == ERROR_SUCCESS && !existing.empty()) {
    std::printf("host product registered already, home %s: kept\n", existing.c_str());
    return 0;
  }
  reg::Transaction transaction;
  // Each step runs only if all before it succeeded, so a failed write skips the commit and its
  // error is the one reported.
  DWORD result = reg::CreateKey(reg::RegKey::LocalMachine(), instkit::kProductKey, &key);
  if (result == ERROR_SUCCESS) result = reg::SetString(key, "HomeDir", home);
  if (result == ERROR_SUCCESS) result = reg::SetDword(key, "ProductType", type);
  if (result == ERROR_SUCCESS) result = reg::SetDword(key, "Version", version);
  if (result == ERROR_SUCCESS) result = reg::SetDword(key, "ServerInstalled", 1);
  if (result == ERROR_SUCCESS) result = reg::SetString(key, kRegisteredBy, kThisProgram);
  if (result == ERROR_SUCCESS) result = transaction.Commit();
  if (result != ERROR_SUCCESS) return Failed("registering the host product", result);
  std::printf("host product registered, home %s\n", home.c_str());
  return 0;
}

int UnregisterHostProduct() {
  reg::RegKey key;
  std::string by;
  // No key, no marker and another program's marker all mean that there is nothing of ours to
  // remove, which is success.
  if (reg::OpenKey(reg::RegKey::LocalMachine(), instkit::kProductKey, &key) != ERROR_SUCCESS ||
      reg::QueryString(key, kRegisteredBy, &by) != ERROR_SUCCESS || by != kThisProgram) {
    return 0;
  }
  reg::Transaction transaction;
  for (const char* name : kWritten) {
    DWORD result = reg::DeleteValue(key, name);
    // A value that is gone already does not stop the removal of the others.
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
      return Failed("removing the host product's registration", result);
    }
  }
  if (DWORD result = transaction.Commit(); result != ERROR_SUCCESS) {
    return Failed("removing the host product's registration", result);
  }
  return 0;
}

}  // namespace tessera::setup
