// What the installer actions share within one process: the process-wide
// settings object (made with its default constructor when the library loads,
// replaced by each action that sets up), the set-up directory, the status
// reports, and the configuration library's entry points.
//
// Thread safety: none; the installer runs its actions one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "installer/installer_session.h"
#include "outside/instkit/settings.h"

namespace tessera::insthook {

// The process-wide settings.
instkit::CSettings& Settings();

// "INSTALLDIR" when uninstalling, else "SOURCEDIR"; "SETUPDIR" when that is
// empty; the running program's directory when a property cannot be read.
std::string SetupDirectory(MSIHANDLE session, bool uninstall);

// Builds the settings afresh for this run and initialises them.
void SetUpSettings(MSIHANDLE session, bool uninstall);

// A status report, sent only while remote status is on (and, with `detailed`,
// while the second status switch is on too).
void ReportStatus(std::uint32_t code, std::uint32_t state, bool detailed = false);

// Reads a property into a text ("" when unset or unreadable).
std::string GetProperty(MSIHANDLE session, const char* name, std::uint32_t capacity);

// Loads the configuration library from the host product's home directory,
// calls `entry` (a function taking nothing and returning a 32-bit result) and
// frees the library. Nothing when the library does not load or lacks it.
std::optional<std::uint32_t> CallConfigurationLibrary(const char* entry);

// The directory of the running program, with a trailing "/".
std::string ProgramDirectory();

}  // namespace tessera::insthook
