#include "platform/machine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tessera::platform {
namespace {

std::filesystem::path Ensure(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// A folder only the machine's users may enter: the registry's (the root),
// run/ (locks, sockets, run state) and tmp/. Made 0700, or in a shared
// machine (its root's group may write) 2770 for the group, with others
// allowed through run/ (never to list it) to reach the host-side sockets
// below it, which are opened to the hosts' group. One that exists is left as
// its owner set it.
std::filesystem::path EnsurePrivate(std::filesystem::path dir, bool hosts_pass = false) {
  bool made = ::mkdir(dir.c_str(), 0700) == 0;
  if (!made && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    made = ::mkdir(dir.c_str(), 0700) == 0;
  }
  struct stat parent {};
  if (made && ::stat(dir.parent_path().c_str(), &parent) == 0 && (parent.st_mode & S_IWGRP) != 0) {
    ::chmod(dir.c_str(), 02770 | (hosts_pass ? 0001 : 0));
  }
  return dir;
}

}  // namespace

std::string MachineRootText() {
  const char* root = std::getenv("TESSERA_MACHINE");
  return root != nullptr && *root != '\0' ? root : "/var/lib/tessera";
}

std::filesystem::path MachineRootName() { return MachineRootText(); }

std::filesystem::path MachineRoot() { return EnsurePrivate(MachineRootName()); }

std::filesystem::path RegistryPath() { return MachineRoot() / "registry.db"; }
std::filesystem::path RunDir() { return EnsurePrivate(MachineRoot() / "run", true); }
std::filesystem::path SystemDir() { return Ensure(MachineRoot() / "system32"); }
std::filesystem::path DriversDir() { return Ensure(SystemDir() / "drivers"); }
std::filesystem::path TempDir() { return EnsurePrivate(MachineRoot() / "tmp"); }
std::filesystem::path DriveRoot() { return Ensure(MachineRoot() / "c"); }

namespace {

bool GroupMayWrite(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0;
}

}  // namespace

unsigned FileModeIn(const std::filesystem::path& folder) {
  return GroupMayWrite(folder) ? 0660 : 0600;
}

unsigned FolderModeIn(const std::filesystem::path& folder) {
  return GroupMayWrite(folder) ? 02770 : 0700;
}

void MakeMachineFolder(const std::filesystem::path& dir) {
  if (dir.empty() || ::mkdir(dir.c_str(), 0700) != 0) {
    if (dir.empty() || errno != ENOENT) return;
    MakeMachineFolder(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0) return;
  }
  ::chmod(dir.c_str(), FolderModeIn(dir.parent_path()));
}

std::string BootId() {
  for (const auto& file :
       {MachineRoot() / "boot_id", std::filesystem::path("/proc/sys/kernel/random/boot_id")}) {
    std::ifstream in(file);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
  }
  return "unknown-boot";
}

}  // namespace tessera::platform
