// `tessera store`: checking the machine's registry store and putting a saved
// copy back, and the refusal every other command gives when the store cannot
// be used.
//
// Output and exit statuses as in commands.h: results to `out`, refusals to
// `err`; 0 done, 1 refused or failed, 2 bad usage.
#pragma once

#include <string_view>
#include <vector>

#include "tools/tessera/commands.h"

namespace tessera::cli {

// The words after "store", as given.
using Arguments = std::vector<std::string_view>;

// `tessera store check` and `tessera store restore FILE [--force]`; the
// arguments after "store".
int RunStore(const Arguments& args, Streams io);

// 0 when the registry store can be used; otherwise says why on `err`
// ("tessera COMMAND: the registry store PATH is damaged (error 1015); ...")
// and returns kExitRefused, so that no command takes a damaged or unreadable
// store for an empty configuration.
int RefuseUnusableStore(Streams io, std::string_view command);

}  // namespace tessera::cli
