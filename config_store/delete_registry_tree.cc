#include "config_store/delete_registry_tree.h"

#include <string>

namespace tessera {
namespace {

// Subkey names are taken into a buffer of 64 characters with the terminator.
constexpr std::size_t kMaxSubkeyName = 63;

}  // namespace

DWORD DeleteRegistryTree(const reg::RegKey& root, std::string_view subkey) {
  // An empty name would open `root` itself and empty it.
  if (subkey.empty()) return ERROR_INVALID_PARAMETER;
  reg::RegKey key;
  DWORD error = reg::OpenKey(root, subkey, &key);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  for (;;) {
    std::string name;
    error = reg::EnumKey(key, 0, &name);
    if (error == ERROR_NO_MORE_ITEMS) {
      error = ERROR_SUCCESS;
      break;
    }
    if (error != ERROR_SUCCESS) break;
    if (name.size() > kMaxSubkeyName) {
      error = ERROR_MORE_DATA;
      break;
    }
    // A subkey that stays would be found at index 0 again: stop instead.
    if (error = DeleteRegistryTree(key, name); error != ERROR_SUCCESS) break;
  }
  key.Close();
  if (error != ERROR_SUCCESS) return error;
  return reg::DeleteKey(root, subkey);
}

}  // namespace tessera
