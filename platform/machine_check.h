// The machine root checked before a tool uses it, so that a mistyped or
// foreign root is an error in words instead of an empty machine or files
// made in the wrong place.
//
// A root is usable when it is a directory the effective user may write and
// is one of: its owner; a member of the root's group while that group may
// write (a shared machine: the installed one is root:tessera-admin 3771);
// root, on a root that root owns or that is shared (root never uses another
// user's private root, so that it leaves no root-owned files there). A
// missing root is made, mode 0700, only when the caller may create it (the
// commands that set a machine up); a read-only command never creates
// anything.
//
// On success the process's file-creation mask follows the root: 007 for a
// shared root (what the tools make keeps the root's group, through its
// setgid bit, and is 0660 or 2770), 077 for a private one. Nothing the
// tools make is ever open to other users; what hosts must reach (the
// host-side sockets, the device nodes) is opened to them explicitly.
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

// True when the effective user is in group `gid` (its own or a
// supplementary group).
bool InGroup(unsigned gid);

// "NAME (ID)" of a group, or its id alone when it has no name.
std::string GroupName(unsigned gid);

}  // namespace tessera::platform
