// Win32 errors: the code a file operation's errno stands for, and the words
// a user reads for a code.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32_types.h"

namespace tessera::platform {

// `fallback` for an errno that has no closer Win32 code.
DWORD Win32ErrorFromErrno(int err, DWORD fallback = ERROR_GEN_FAILURE);

// The text of a Win32 error, lower case and without a full stop ("the
// registry store is damaged"); empty for a code the table does not know.
std::string_view Win32ErrorText(DWORD code);

// What a user reads: the text with the number in brackets, "the registry
// store is damaged (error 1015)", or "error N" alone for an unknown code.
std::string DescribeWin32Error(DWORD code);

}  // namespace tessera::platform
