/*
 * Decides whether a root may be used from its stat data, the effective user and that user's
 * groups, and words the reason for a refusal. CheckMachineRoot finds the name and its origin, then
 * CheckMachineRootAt tests existence, folder type, ownership and write access in that order.
 * Success also sets the process's umask, so the check has to come before the files it should
 * govern are made.
 */
#include "platform/machine_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/machine.h"

namespace tessera::platform {
namespace {

std::string Named(const std::filesystem::path& root, bool from_environment) {
  return "the machine root " + root.string() +
         (from_environment ? " (TESSERA_MACHINE)" : " (the default, as TESSERA_MACHINE is unset)");
}

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  std::string number = std::to_string(uid);
  // An unknown user is a return of 0 with found null, so both are tested. The name lies in buffer
  // and is copied before that goes.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (" + number + ")";
  }
  return number;
}

}  // namespace

std::string GroupName(unsigned gid) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  std::string number = std::to_string(gid);
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->gr_name) + " (" + number + ")";
  }
  return number;
}

bool InGroup(unsigned gid) {
  // The effective group is compared first because getgroups need not list it.
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // A failure gives -1, so the loop does not run and the answer is false.
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

bool CheckMachineRootAt(const std::filesystem::path& root, bool from_environment, MachineUse use,
                        std::string* problem) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // Saved at once, as later calls may overwrite errno before the message is built.
    const int err = errno;
    if (err == ENOENT && use == MachineUse::kCreate) {
      std::error_code ec;
      // Makes the parents only; the root itself is left to mkdir, which gives it mode 0700.
      std::filesystem::create_directories(root.parent_path(), ec);
      if (::mkdir(root.c_str(), 0700) == 0 || errno == EEXIST) {
        ::umask(077);
        return true;
      }
      *problem = Named(root, from_environment) + " could not be made: " + std::strerror(errno);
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
  const uid_t me = ::geteuid();
  const bool shared = (st.st_mode & S_IWGRP) != 0;
  // With root 0:4242 and mode 03771, a member of 4242 passes through the shared clause. With
  // another user's 0700 root, user 0 matches no clause and is refused.
  const bool allowed = st.st_uid == me || (shared && (me == 0 || InGroup(st.st_gid))) ||
                       (me == 0 && st.st_uid == 0);
  if (!allowed) {
    *problem = "permission denied: " + Named(root, from_environment) + " belongs to user " +
               UserName(st.st_uid) + ", not to this user (" + std::to_string(me) + ")";
    if (shared) {
      *problem += ", who is not a member of its group " + GroupName(st.st_gid) +
                  "; an administrator adds you to that group";
    } else if (me == 0) {
      *problem += "; root uses only its own machine roots and shared ones";
    }
    return false;
  }
  // An owner needs the owner write bit, anyone else the group's. The bits are tested besides
  // access because access lets user 0 write to a 0500 folder. This holds for kRead too.
  if ((st.st_mode & (shared && st.st_uid != me ? S_IWGRP : S_IWUSR)) == 0 ||
      ::access(root.c_str(), W_OK | X_OK) != 0) {
    *problem = Named(root, from_environment) + " is not writable";
    return false;
  }
  ::umask(shared ? 007 : 077);
  return true;
}

std::filesystem::path RegistryPathName() { return MachineRootName() / "registry.db"; }

bool CheckMachineRoot(MachineUse use, std::string* problem) {
  const char* env = std::getenv("TESSERA_MACHINE");
  const bool from_environment = env != nullptr && *env != '\0';
  return CheckMachineRootAt(MachineRootName(), from_environment, use, problem);
}

}  // namespace tessera::platform
