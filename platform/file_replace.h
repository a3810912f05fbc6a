// Files a program writes in folders others may write too (a shared
// machine's root and run/ folder): never through a link planted there, and
// with the modes the folder calls for (see FileModeIn).
//
// Thread safety: each call stands alone; two writers of one file leave one
// of their texts whole.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessera::platform {

// Replaces `path` by a file holding `text`: written to a new temporary
// beside it (made exclusively, never through a link) and renamed over it.
// `mode` 0 means FileModeIn(the folder). False with errno set when it could
// not be written; the old file is then left as it was.
bool ReplaceFileContents(const std::filesystem::path& path, std::string_view text,
                         unsigned mode = 0);

// open(2) of a file for appending or writing in such a folder: given
// FileModeIn(the folder) when it is this user's, never through a link
// (O_NOFOLLOW), and only a regular file. -1 with errno set otherwise (ELOOP
// for a link, EINVAL for something not a regular file).
int OpenOwnFile(const std::filesystem::path& path, int flags);

}  // namespace tessera::platform
