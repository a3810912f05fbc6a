// The machine root checked before a tool uses it, so that a mistyped or
// foreign root is an error in words instead of an empty machine or files
// made in the wrong place.
//
// A root is usable when it is a directory owned by the effective user (root
// may use its own roots only, so that it never leaves root-owned files in a
// user's machine) with the owner's write bit set. A missing root is made
// only when the caller may create it (the commands that set a machine up);
// a read-only command never creates anything.
//
// Thread safety: reads the environment and the file system only.
#pragma once

#include <filesystem>
#include <string>

namespace tessera::platform {

enum class MachineUse {
  kRead,    // reads the machine; a missing root is an error, nothing is made
  kWrite,   // changes the machine; a missing root is an error
  kCreate,  // sets the machine up; a missing root is made
};

// True when the root is usable for `use`. On failure *problem is a sentence
// that names the root and says what is wrong and where the name came from
// (TESSERA_MACHINE, or the default when it is unset); *problem is left alone
// on success.
bool CheckMachineRoot(MachineUse use, std::string* problem);

// The same check for an explicit path, with `from_environment` telling
// whether the name came from TESSERA_MACHINE (for the message).
// root/registry.db, without making anything.
std::filesystem::path RegistryPathName();

bool CheckMachineRootAt(const std::filesystem::path& root, bool from_environment, MachineUse use,
                        std::string* problem);

}  // namespace tessera::platform
