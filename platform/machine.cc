#include "platform/machine.h"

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

}  // namespace

std::filesystem::path MachineRootName() {
  const char* root = std::getenv("TESSERA_MACHINE");
  return root != nullptr && *root != '\0' ? root : "/var/lib/tessera";
}

std::filesystem::path MachineRoot() { return Ensure(MachineRootName()); }

std::filesystem::path RegistryPath() { return MachineRoot() / "registry.db"; }
std::filesystem::path RunDir() { return Ensure(MachineRoot() / "run"); }
std::filesystem::path SystemDir() { return Ensure(MachineRoot() / "system32"); }
std::filesystem::path DriversDir() { return Ensure(SystemDir() / "drivers"); }
std::filesystem::path TempDir() { return Ensure(MachineRoot() / "tmp"); }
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
