// The commands of `tessera`, each over the configuration API's exports.
//
// Every command writes its results to `out` and its refusals to `err`, and
// returns the exit status: 0 done, 1 refused or failed (the reason is shown
// with the text of its result code), 2 bad usage. A refused command saves
// nothing: its context is never closed.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

namespace tessera::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

struct Streams {
  std::FILE* out;
  std::FILE* err;
};

using Arguments = std::vector<std::string_view>;

// Arguments after the command's name.
int RunDevices(const Arguments& args, Streams io);
int RunSplit(const Arguments& args, Streams io);
int RunUnsplit(const Arguments& args, Streams io);
int RunCheck(const Arguments& args, Streams io);
int RunUninstall(const Arguments& args, Streams io);

// The whole command line without the program name.
int RunTessera(const Arguments& args, Streams io);

}  // namespace tessera::cli
