// The command-line convention every Tessera program follows, on CLI11:
//
//   - "-h"/"--help" on the program and on every command, in CLI11's layout,
//     with the exit statuses at the end; "--version" on the program; a
//     "help [COMMAND]" command where there are commands;
//   - a mistyped command: "PROGRAM: unknown command 'devcies'; did you mean
//     'devices'?" and exit status 2, the same as for any other bad usage;
//   - exit status 0 done, 1 failed or refused (the reason in words), 2 bad
//     usage;
//   - failures as "PROGRAM: what went wrong", Win32 errors in words with the
//     number in brackets.
//
// Parsing is kept apart from the commands: a program builds its CLI::App,
// binds options to plain structs, parses with ParseCommandLine and then
// calls the command function that the parsed subcommand names.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_check.h"

namespace tessera::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Name, description, --version and the footer with the exit statuses.
void ConfigureApp(CLI::App& app, std::string_view description);

// A command of `app` with the same layout: `summary` in the list of
// commands, `details` wrapped below its own options.
CLI::App* AddCommand(CLI::App& app, const std::string& name, const std::string& summary,
                     std::string_view details = "");

// The help of a program or command, its usage line with the full path.
std::string HelpText(const CLI::App& app);

// `text` broken into lines of at most `width` characters.
std::string Wrapped(std::string_view text, std::size_t width);

// Parses `args` (without the program name). Returns nothing when the
// command line is good and a command should run; else the exit status, with
// help or the version written to `out` and a usage problem to `err`.
std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args, std::ostream& out,
                                    std::ostream& err);

// The mistyped-command message for `args`, when the first word where a
// command of `app` (or of a command of it) belongs is none of them.
std::optional<std::string> MistypedCommand(const CLI::App& app,
                                           const std::vector<std::string>& args);

// The full name of a command for messages: "tessera-scsi load".
std::string CommandPath(const CLI::App& app);

// The deepest command chosen by the last parse, or `app` itself.
const CLI::App& ChosenCommand(const CLI::App& app);

// Writes "PROGRAM: problem" and returns kExitFailed.
int Fail(std::ostream& err, std::string_view program, std::string_view problem);

// A Win32 error in words: "the registry store is damaged (error 1015)".
std::string ErrorInWords(std::uint32_t code);

// Checks the machine root for `use`; on a problem writes it and returns false.
bool MachineReady(std::ostream& err, std::string_view program, platform::MachineUse use);

// One JSON document on one line.
void PrintJson(std::ostream& out, const nlohmann::ordered_json& value);

}  // namespace tessera::tools
