// The commands of tessera-scsi, each a function from its parsed invocation to
// an exit code (0 done, 1 the device refused or could not be reached, 2 bad
// usage), writing its report to `out` and its complaints to `err`. main.cc
// parses; nothing here reads the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tessera::tools {

// Time-outs a command gets when --timeout does not set one: quick questions
// (INQUIRY, TEST UNIT READY, MODE SENSE, READ ELEMENT STATUS) and the work
// of the picker (MOVE MEDIUM, INITIALIZE ELEMENT STATUS), which a library
// takes minutes for at worst.
inline constexpr std::uint32_t kQuestionTimeoutSeconds = 10;
inline constexpr std::uint32_t kMoveTimeoutSeconds = 600;

struct ToolCommand;

struct Invocation {
  const ToolCommand* command = nullptr;  // for the usage in messages
  std::optional<std::string> device;     // -f DEVICE; else the first argument
  std::vector<std::string> args;         // the command's words
  std::optional<std::uint32_t> timeout_seconds;
  bool json = false;
};

struct ToolCommand {
  const char* name;
  const char* usage;  // arguments after the command name; TARGET may come from -f
  const char* help;   // what it does, one paragraph
  bool reports;       // takes --json
  int (*run)(const Invocation& invocation, std::ostream& out, std::ostream& err);
};

// Every command, in the order the help lists them.
const std::vector<ToolCommand>& Commands();

}  // namespace tessera::tools
