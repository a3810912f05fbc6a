#include "platform/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/machine_check.h"

namespace tessera::platform {
namespace {

// One file or folder: its owner, and who else may write it.
bool TrustedEntry(const std::filesystem::path& entry, std::string* why) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    *why = entry.string() + " cannot be reached: " + std::strerror(errno);
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = entry.string() + " belongs to user " + std::to_string(st.st_uid) +
           ", neither root nor this user";
    return false;
  }
  if (S_ISLNK(st.st_mode)) return true;  // what it leads to is checked itself
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & S_IWOTH) != 0 && !sticky_folder) {
    *why = entry.string() + " may be written by every user";
    return false;
  }
  if ((st.st_mode & S_IWGRP) != 0 && !sticky_folder) {
    *why = entry.string() + " may be written by group " + GroupName(st.st_gid);
    return false;
  }
  return true;
}

bool TrustedChain(const std::filesystem::path& path, std::string* why) {
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    if (!TrustedEntry(at, why)) return false;
    if (at == at.root_path() || at.empty()) return true;
  }
}

}  // namespace

bool IsTrustedPath(const std::filesystem::path& path, std::string* why) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    *why = path.string() + " cannot be reached: " + ec.message();
    return false;
  }
  // The folders as named (a link in them could be replaced), then the file
  // and the folders it really lies in.
  const std::filesystem::path folder = std::filesystem::canonical(absolute.parent_path(), ec);
  if (ec) {
    *why = absolute.parent_path().string() + " cannot be reached: " + ec.message();
    return false;
  }
  if (!TrustedChain(folder, why) || !TrustedEntry(folder / absolute.filename(), why)) return false;
  const std::filesystem::path real = std::filesystem::canonical(absolute, ec);
  if (ec) {
    *why = absolute.string() + " cannot be reached: " + ec.message();
    return false;
  }
  return TrustedChain(real, why);
}

}  // namespace tessera::platform
