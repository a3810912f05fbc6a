#include "config_store/registry_key_copy.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "config_store/trace_log.h"
#include "platform/machine.h"
#include "platform/privileges.h"

namespace tessera {
namespace {

constexpr int kMaxHiveFiles = 100000;

std::filesystem::path HiveFileName(const std::filesystem::path& dir, int k) {
  char name[16];
  std::snprintf(name, sizeof name, "TESSERA%.5d", k);
  return dir / name;
}

bool Exists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found;
}

// The first name from `k` on that no file has; the last name tried when
// every one is taken (the exclusive creation then fails).
int FirstFreeHiveFile(const std::filesystem::path& dir, int k) {
  for (; k < kMaxHiveFiles - 1; ++k) {
    if (!Exists(HiveFileName(dir, k))) return k;
  }
  return kMaxHiveFiles - 1;
}

// Removes the hive file this copy made, whatever path the copy leaves by.
class HiveFile {
 public:
  HiveFile() = default;
  HiveFile(const HiveFile&) = delete;
  HiveFile& operator=(const HiveFile&) = delete;
  ~HiveFile() { Remove(); }

  void Own(std::filesystem::path file) { file_ = std::move(file); }
  const std::filesystem::path& path() const { return file_; }
  void Remove() {
    if (file_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    file_.clear();
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

int EnableBackupPrivileges() {
  // The privileges of this platform belong to the process; there is no
  // token that could fail to open.
  platform::EnablePrivilege("SeSecurityPrivilege");
  platform::EnablePrivilege("SeBackupPrivilege");
  platform::EnablePrivilege("SeRestorePrivilege");
  return 0;
}

DWORD CopyRegistryKey(const reg::RegKey& source_root, std::string_view source_name,
                      const reg::RegKey& dest_root, std::string_view dest_name) {
  const std::string source(source_name);
  const std::string dest(dest_name);
  TraceLog("*** Copying information to %s", dest.c_str());

  const std::filesystem::path dir = platform::TempDir();
  int k = FirstFreeHiveFile(dir, 0);
  TraceLog("*** Creating temporary file %s", HiveFileName(dir, k).c_str());

  reg::RegKey key;
  if (DWORD error = reg::OpenKey(source_root, source_name, &key); error != ERROR_SUCCESS) {
    TraceLog("*** Failed to open %s key. %d", source.c_str(), error);
    return error;
  }
  if (EnableBackupPrivileges() != 0) {
    TraceLog("*** Failed to enable privilege. cancelling key copy");
    return 1;
  }

  HiveFile file;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    std::filesystem::path name = HiveFileName(dir, k);
    error = reg::SaveKey(key, name);
    if (error == ERROR_SUCCESS) {
      file.Own(name);
      break;
    }
    // Another process took the name after it was found free: take the next.
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    int next = FirstFreeHiveFile(dir, k + 1);
    if (next == k) break;
    k = next;
  }
  if (error != ERROR_SUCCESS) {
    TraceLog("*** Failed to save %s key. %d", source.c_str(), error);
    return error;
  }
  key.Close();

  reg::RegKey destination;
  if (error = reg::CreateKey(dest_root, dest_name, &destination); error != ERROR_SUCCESS) {
    file.Remove();
    TraceLog("*** Failed to create %s key. %d", dest.c_str(), error);
    return error;
  }
  if (error = reg::RestoreKey(destination, file.path()); error != ERROR_SUCCESS) {
    destination.Close();
    file.Remove();
    TraceLog("*** Failed to restore %s key. %d", dest.c_str(), error);
    return error;
  }
  destination.Close();
  file.Remove();
  TraceLog("*** Information for %s copied", source.c_str());
  return ERROR_SUCCESS;
}

}  // namespace tessera
