// The machine root: everything Windows keeps machine-wide lives under one
// directory, taken from TESSERA_MACHINE (default /var/lib/tessera). The
// variable is read on every call, so a test that sets it before its first
// platform call gets its own machine.
//
//   registry.db        the registry (HKEY_LOCAL_MACHINE)
//   run/               named mutexes, device sockets, service run state
//   system32/          the system directory, drivers/ beneath it
//   tmp/               the temporary directory
//   c/                 the drive root C:
//
// The directory functions create the folder (and the root) when it is
// missing, the root, run/ and tmp/ with mode 0700 (private to the machine's
// owner; the store itself is 0600), or in a shared machine (the root's group
// may write) run/ and tmp/ 2770 for that group; they never fail, but a folder
// that cannot be created makes the later file operation fail with its own
// error.
#pragma once

#include <filesystem>
#include <string>

namespace tessera::platform {

std::filesystem::path MachineRoot();
// The same path without making it, for callers on a hot path that make the
// folders only when an open finds them missing.
std::filesystem::path MachineRootName();
// The same as text, without building a path (the lookups of every request).
std::string MachineRootText();
std::filesystem::path RegistryPath();  // root/registry.db
std::filesystem::path RunDir();        // root/run
std::filesystem::path SystemDir();     // root/system32
std::filesystem::path DriversDir();    // root/system32/drivers
std::filesystem::path TempDir();       // root/tmp
std::filesystem::path DriveRoot();     // root/c

// The modes for what a program makes in `folder`: 0660 for a file and 2770
// for a folder where the folder's group may write (a shared machine: its
// administrators and its service are that group), else 0600 and 0700. With
// `others_pass` a shared machine's folder lets others through (never list
// it): run/ and run/scsi/, on the way to the hosts' sockets.
unsigned FileModeIn(const std::filesystem::path& folder);
unsigned FolderModeIn(const std::filesystem::path& folder, bool others_pass = false);

// Makes `dir` and its missing parents below the machine root; a folder made
// here gets FolderModeIn(its parent, others_pass), so a shared machine's
// group may use it whatever the creation mask. True when `dir` was made
// here. A folder that cannot be made makes the later file operation fail
// with its own error.
bool MakeMachineFolder(const std::filesystem::path& dir, bool others_pass = false);

// The boot id volatile registry keys are tied to: the file "boot_id" in the
// machine root when it exists (tests change it to simulate a restart), else
// /proc/sys/kernel/random/boot_id.
std::string BootId();

}  // namespace tessera::platform
