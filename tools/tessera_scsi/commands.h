// The commands of tessera-scsi, each a function from its arguments to an
// exit code (0 done, 1 the device refused or could not be reached, 2 bad
// usage), writing its report to `out` and its complaints to `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tessera::tools {

struct ToolCommand {
  const char* name;
  const char* usage;  // arguments after the command name
  const char* help;   // what it does, one paragraph
  int (*run)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

// Every command, in the order the help lists them.
const std::vector<ToolCommand>& Commands();

}  // namespace tessera::tools
