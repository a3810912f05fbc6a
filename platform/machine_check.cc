/*
 * Decides from the folder's status whether it can serve as the machine root, and puts the first
 * failure found into words. CheckMachineRoot takes the path and its source from the environment
 * and hands both to CheckMachineRootAt, which does the checking and also accepts a path chosen by
 * the caller.
 */
#include "platform/machine_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/machine.h"

namespace tessera::platform {
namespace {

std::string Named(const std::filesystem::path& root, bool from_environment) {
  return "the machine root " + root.string() +
         (from_environment ? " (TESSERA_MACHINE)" : " (the default, as TESSERA_MACHINE is unset)");
}

}  // namespace

bool CheckMachineRootAt(const std::filesystem::path& root, bool from_environment, MachineUse use,
                        std::string* problem) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno before the message is built.
    const int err = errno;
    if (err == ENOENT && use == MachineUse::kCreate) {
      std::error_code ec;
      std::filesystem::create_directories(root, ec);
      if (!ec) return true;
      *problem = Named(root, from_environment) + " could not be made: " + ec.message();
      return false;
    }
    if (err == ENOENT) {
      *problem = Named(root, from_environment) +
                 " does not exist; make it, or set TESSERA_MACHINE to the machine's folder";
    } else {
      *problem = Named(root, from_environment) + " cannot be reached: " + std::strerror(err);
    }
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *problem = Named(root, from_environment) + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *problem = "permission denied: " + Named(root, from_environment) + " belongs to user " +
               std::to_string(st.st_uid) +
               ", not to this user (" + std::to_string(::geteuid()) + ")";
    return false;
  }
  // The owner's write bit is tested separately because access ignores the mode bits for root: a
  // 0500 folder is refused even then.
  if ((st.st_mode & S_IWUSR) == 0 || ::access(root.c_str(), W_OK | X_OK) != 0) {
    *problem = Named(root, from_environment) + " is not writable";
    return false;
  }
  return true;
}

std::filesystem::path RegistryPathName() { return MachineRootName() / "registry.db"; }

bool CheckMachineRoot(MachineUse use, std::string* problem) {
  const char* env = std::getenv("TESSERA_MACHINE");
  // An empty variable counts as unset, as in MachineRootName, so the message names the source the
  // path really came from.
  const bool from_environment = env != nullptr && *env != '\0';
  return CheckMachineRootAt(MachineRootName(), from_environment, use, problem);
}

}  // namespace tessera::platform
