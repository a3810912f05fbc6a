#include "platform/privileges.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include "platform/machine.h"

namespace tessera::platform {
namespace {

constexpr std::array<std::string_view, 3> kKnown = {"SeSecurityPrivilege", "SeBackupPrivilege",
                                                    "SeRestorePrivilege"};

// One bit per known privilege, process-wide as a token's privileges are.
std::atomic<unsigned> enabled_bits{0};

int IndexOf(std::string_view name) {
  for (std::size_t i = 0; i < kKnown.size(); ++i) {
    if (kKnown[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// The process holds the registry privileges when it may write the machine's
// store: the file, or while it does not exist the folder it will be made in.
bool MayWriteStore() {
  std::filesystem::path store = RegistryPath();
  if (access(store.c_str(), W_OK) == 0) return true;
  if (errno != ENOENT) return false;
  return access(store.parent_path().c_str(), W_OK) == 0;
}

}  // namespace

DWORD EnablePrivilege(std::string_view name) {
  int index = IndexOf(name);
  if (index < 0) return ERROR_NO_SUCH_PRIVILEGE;
  if (!MayWriteStore()) return ERROR_NOT_ALL_ASSIGNED;
  enabled_bits.fetch_or(1u << index);
  return ERROR_SUCCESS;
}

bool IsPrivilegeEnabled(std::string_view name) {
  int index = IndexOf(name);
  return index >= 0 && (enabled_bits.load() & (1u << index)) != 0;
}

void ResetPrivilegesForTesting() { enabled_bits.store(0); }

}  // namespace tessera::platform
