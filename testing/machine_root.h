// A fresh machine root for one test: a new temporary directory, exported as
// TESSERA_MACHINE for this process and every child it starts, removed again
// at destruction (kept when TESSERA_KEEP_MACHINE is set, for debugging).
// Unless the test names a sysfs tree of its own first, TESSERA_SYSFS_ROOT
// names an empty one inside the root, so that the SCSI hosts of the machine
// the suite runs on (SATA, USB) never change the numbers a test expects.
#pragma once

#include <filesystem>
#include <string>

namespace tessera::testing {

class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Simulates a restart of the machine for volatile registry keys.
  void ChangeBootId(const std::string& id);

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool had_previous_ = false;
  bool own_sysfs_ = false;
};

}  // namespace tessera::testing
