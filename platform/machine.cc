/*
 * Builds the machine's paths from one root text, read from the environment on each call, and makes
 * folders as their paths are asked for. Except for MachineRootName and MachineRootText, the path
 * functions go through MachineRoot, so asking for a path can create the root. MakeMachineFolder
 * takes a new folder's mode from its parent, which passes a group-writable root's sharing down.
 */
#include "platform/machine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tessera::platform {
namespace {

// The error_code overload keeps a failure from throwing; the path is returned either way.
std::filesystem::path Ensure(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// An empty folder is the parent of a bare relative name, hence the current directory. A failed
// stat counts as not shared, so the private modes apply.
bool GroupMayWrite(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0;
}

}  // namespace

std::string MachineRootText() {
  const char* root = std::getenv("TESSERA_MACHINE");
  return root != nullptr && *root != '\0' ? root : "/var/lib/tessera";
}

std::filesystem::path MachineRootName() { return MachineRootText(); }

// The root is the machine owner's alone when made here, whatever folder it
// is made in (/tmp may be everyone's).
std::filesystem::path MachineRoot() {
  std::filesystem::path root = MachineRootName();
  // An existing root fails with EEXIST and keeps its mode. Only ENOENT, a missing parent, leads to
  // a second try.
  if (::mkdir(root.c_str(), 0700) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(root.parent_path(), ec);
    ::mkdir(root.c_str(), 0700);
  }
  return root;
}

std::filesystem::path RegistryPath() { return MachineRoot() / "registry.db"; }
// Others pass through run/ (never list it) to the host-side sockets below
// it, which are opened to the hosts' group.
std::filesystem::path RunDir() {
  std::filesystem::path dir = MachineRoot() / "run";
  MakeMachineFolder(dir, /*others_pass=*/true);
  return dir;
}
std::filesystem::path SystemDir() { return Ensure(MachineRoot() / "system32"); }
std::filesystem::path DriversDir() { return Ensure(SystemDir() / "drivers"); }
std::filesystem::path TempDir() {
  std::filesystem::path dir = MachineRoot() / "tmp";
  MakeMachineFolder(dir);
  return dir;
}
std::filesystem::path DriveRoot() { return Ensure(MachineRoot() / "c"); }

unsigned FileModeIn(const std::filesystem::path& folder) {
  return GroupMayWrite(folder) ? 0660 : 0600;
}

unsigned FolderModeIn(const std::filesystem::path& folder, bool others_pass) {
  return GroupMayWrite(folder) ? 02770 | (others_pass ? 0001 : 0) : 0700;
}

bool MakeMachineFolder(const std::filesystem::path& dir, bool others_pass) {
  // A folder that already exists returns false here with its mode untouched. Parents are made by
  // recursion, without others_pass.
  if (dir.empty() || ::mkdir(dir.c_str(), 0700) != 0) {
    if (dir.empty() || errno != ENOENT) return false;
    MakeMachineFolder(dir.parent_path());
    // The chmod that follows is not subject to the umask, unlike mkdir's mode: below a 03771 root,
    // run/ ends as 02771 and tmp/ as 02770.
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
  }
  ::chmod(dir.c_str(), FolderModeIn(dir.parent_path(), others_pass));
  return true;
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
