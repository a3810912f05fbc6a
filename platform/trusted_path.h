// Whether a file may be trusted to say what a program runs, or to be run:
// nobody less privileged than the caller can have changed it. The file and
// every folder on the way to it (of the path as named, and of what its links
// lead to) belong to root or to this user, and neither group nor others may
// write them; a folder others may write counts only when it is sticky (as
// /tmp), where nobody can rename what is not theirs.
//
// Thread safety: reads the file system only.
#pragma once

#include <filesystem>
#include <string>

namespace tessera::platform {

// True when `path` may be trusted. On false *why is a sentence naming the
// file or folder at fault and who else may write it; left alone on true.
bool IsTrustedPath(const std::filesystem::path& path, std::string* why);

}  // namespace tessera::platform
