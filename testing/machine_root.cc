/*
 * Points the process environment at a new temporary folder and back again. The constructor saves
 * the old TESSERA_MACHINE before it overwrites it, and the two flags tell the destructor what to
 * restore or unset.
 */
#include "testing/machine_root.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tessera::testing {

ScopedMachineRoot::ScopedMachineRoot() {
  if (const char* old = std::getenv("TESSERA_MACHINE")) {
    previous_ = old;
    had_previous_ = true;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessera-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  setenv("TESSERA_MACHINE", path_.c_str(), 1);
  // An empty value counts as unset; own_sysfs_ keeps the destructor from unsetting a tree that was
  // named before.
  const char* sysfs = std::getenv("TESSERA_SYSFS_ROOT");
  if (sysfs == nullptr || *sysfs == '\0') {
    std::filesystem::create_directories(path_ / "sys");
    setenv("TESSERA_SYSFS_ROOT", (path_ / "sys").c_str(), 1);
    own_sysfs_ = true;
  }
}

ScopedMachineRoot::~ScopedMachineRoot() {
  if (had_previous_) {
    setenv("TESSERA_MACHINE", previous_.c_str(), 1);
  } else {
    unsetenv("TESSERA_MACHINE");
  }
  if (own_sysfs_) unsetenv("TESSERA_SYSFS_ROOT");
  if (std::getenv("TESSERA_KEEP_MACHINE") == nullptr) {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

void ScopedMachineRoot::ChangeBootId(const std::string& id) {
  std::ofstream(path_ / "boot_id", std::ios::trunc) << id << "\n";
}

}  // namespace tessera::testing
