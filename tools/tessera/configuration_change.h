// The changing commands of `tessera` (split, unsplit) after their arguments
// are parsed: each holds its physical library's configuration lock for its
// whole run, loads, changes and saves through the configuration API, and
// when the save is refused because another command saved meanwhile, loads
// again and repeats its change on what is now stored (checking it all
// anew), a few times before it gives up. Then it says truthfully when the
// tape engine presents the change, or asks the serving engine for it
// (--apply).
//
// Exit statuses as in commands.h. Not thread-safe: one command per process.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/tessera/arguments.h"
#include "tools/tessera/commands.h"

namespace tessera::cli {

// With `dry_run`, checks and plans the split as it would be made (each
// virtual library's device number, address, drives and slots) and prints
// it, but saves nothing and asks no engine for anything.
int SplitLibrary(std::uint16_t library_number, const std::vector<PartRequest>& parts,
                 const std::vector<std::string_view>& part_texts, bool apply, bool dry_run,
                 Streams io);

// `device_number` is the library or any of its virtual libraries.
int UnsplitLibrary(std::uint16_t device_number, bool apply, Streams io);

// Asks the serving tape engine to present the stored configuration and
// waits until it has (the service manager's reload command): 0 when it
// serves it, 1 when no engine serves or it refused (the reason printed; it
// still serves the previous configuration).
int ReloadEngine(Streams io);

}  // namespace tessera::cli
