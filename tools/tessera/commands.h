// The commands of `tessera`, each over the configuration API's exports, each
// a function of its parsed options (tools/tessera/command_line.cc parses).
//
// Every command writes its results to `out` and its refusals to `err`, and
// returns the exit status: 0 done, 1 refused or failed (the reason is shown
// with the text of its result code), 2 bad usage. A refused command saves
// nothing: its context is never closed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;
// A change is saved, but the store's last good copy still holds an earlier one.
inline constexpr int kExitSavedWithoutCopy = 3;

struct Streams {
  std::FILE* out;
  std::FILE* err;
};

struct DevicesOptions {
  bool json = false;
};
struct SplitOptions {
  std::string library;             // a device number: "3" or "DEVICE3"
  std::vector<std::string> parts;  // DRIVES:SLOTS each
  std::vector<std::string> tags;   // by part: its --tags RULE, or empty
  bool apply = false;              // ask a serving tape engine to present it now
  bool dry_run = false;            // print the plan, save nothing
};
struct UnsplitOptions {
  std::string device;
  bool apply = false;
};
struct CheckOptions {
  bool json = false;
};
struct TraceOptions {
  enum class Action { kOn, kOff, kShow } action = Action::kShow;
  std::optional<std::string> directory;  // on: where the log files go
  bool json = false;
};

int Devices(const DevicesOptions& options, Streams io);
int Split(const SplitOptions& options, Streams io);
int Unsplit(const UnsplitOptions& options, Streams io);
int Check(const CheckOptions& options, Streams io);
// tessera reload: the serving tape engine presents the stored configuration.
int Reload(Streams io);
int Uninstall(Streams io);
int Trace(const TraceOptions& options, Streams io);

// The whole command line without the program name.
int RunTessera(const std::vector<std::string_view>& args, Streams io);

}  // namespace tessera::cli
