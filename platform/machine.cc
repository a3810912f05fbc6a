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

// A folder only the machine's owner may enter: the registry's (the root),
// run/ (locks, sockets, run state) and tmp/. Made 0700; one that exists is
// left as its owner set it.
std::filesystem::path EnsurePrivate(std::filesystem::path dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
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
std::filesystem::path RunDir() { return EnsurePrivate(MachineRoot() / "run"); }
std::filesystem::path SystemDir() { return Ensure(MachineRoot() / "system32"); }
std::filesystem::path DriversDir() { return Ensure(SystemDir() / "drivers"); }
std::filesystem::path TempDir() { return EnsurePrivate(MachineRoot() / "tmp"); }
std::filesystem::path DriveRoot() { return Ensure(MachineRoot() / "c"); }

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
