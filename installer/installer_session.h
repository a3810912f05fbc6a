// libinstsession.so: the installer session the custom actions run in, as the
// package's installer host offers it (the Windows Installer's handle, its
// properties and run modes, and its message box).
//
// A session is a set of named text properties (names case-sensitive, as the
// installer's are; an unset property reads as ""), a set of run modes, and a
// quiet flag. The host opens a session, sets what it knows, passes the
// handle to the actions, reads back what they set, and closes it.
//
// Thread safety: every call may come from any thread; one session's calls
// are serialised. Results are Win32 codes: ERROR_INVALID_HANDLE (6) for a
// handle that is not open, ERROR_INVALID_PARAMETER (87) for a null name,
// ERROR_MORE_DATA (234) when a value does not fit.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTSESSION_EXPORT __attribute__((visibility("default")))

typedef uint32_t MSIHANDLE;

// Run modes the actions may ask about.
#define MSIRUNMODE_MAINTENANCE 2

// Host side. Open returns 0 when no session could be made.
INSTSESSION_EXPORT MSIHANDLE InstallerSessionOpen(void);
INSTSESSION_EXPORT void InstallerSessionClose(MSIHANDLE session);
INSTSESSION_EXPORT uint32_t InstallerSessionSetMode(MSIHANDLE session, uint32_t mode, int on);
// Quiet: message boxes show nothing.
INSTSESSION_EXPORT uint32_t InstallerSessionSetQuiet(MSIHANDLE session, int quiet);

// Action side. MsiGetPropertyA: *size holds the buffer's capacity in
// characters (with the terminator) on entry and the value's length (without
// it) on return; with a buffer too small, as much as fits is stored,
// terminated, and the result is ERROR_MORE_DATA. A null value asks only for
// the length.
INSTSESSION_EXPORT uint32_t MsiGetPropertyA(MSIHANDLE session, const char* name, char* value,
                                            uint32_t* size);
// A null or empty value removes the property.
INSTSESSION_EXPORT uint32_t MsiSetPropertyA(MSIHANDLE session, const char* name, const char* value);
// 1 when the session runs in that mode, 0 otherwise (also for a bad handle).
INSTSESSION_EXPORT int MsiGetMode(MSIHANDLE session, uint32_t mode);
// A message box with an OK button: one line "TEXT" on standard error, or
// nothing when the session is quiet. 1 (IDOK) when shown, 0 when quiet.
INSTSESSION_EXPORT int InstallerSessionMessageBox(MSIHANDLE session, const char* text);

#ifdef __cplusplus
}  // extern "C"
#endif
