// tessera-scsi: sends SCSI commands to a device by its address and shows the
// answers.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry_store_check.h"
#include "tools/tessera_scsi/commands.h"

namespace {

constexpr char kTargets[] =
    "TARGET names a device: BOARD:BUS:ID:LUN (or raw:BOARD:BUS:ID:LUN) is the device at that\n"
    "address, reached through the raw SCSI library: a simulated library (changer-sim) or a\n"
    "SCSI generic device. virtual:PORT:TARGET (or virtual:PORT:BUS:TARGET:LUN) is a virtual\n"
    "changer: a target of the virtual SCSI adapter with that SCSI port, reached through the\n"
    "driver as a backup application reaches it. 'tessera-scsi list' shows the addresses.\n";

// `text` broken into lines of at most 76 characters, each after `indent`.
std::string Wrapped(const std::string& text, const std::string& indent) {
  std::string out, line;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > 76) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += indent + line + "\n";
  return out;
}

void Overview(std::ostream& out) {
  out << "Usage: tessera-scsi COMMAND [ARGUMENTS]\n\nCommands:\n";
  for (const auto& c : tessera::tools::Commands()) {
    out << "  " << c.name << " " << c.usage << "\n" << Wrapped(c.help, "      ");
  }
  out << "  help [COMMAND]\n      Shows this text, or one command's.\n\n" << kTargets;
  out << "\nExit status: 0 done, 1 the device failed the command or could not be reached, 2 bad "
         "usage.\nThe machine is $TESSERA_MACHINE (default /var/lib/tessera).\n";
}

void CommandHelp(std::ostream& out, const tessera::tools::ToolCommand& c) {
  out << "Usage: tessera-scsi " << c.name << " " << c.usage << "\n\n" << Wrapped(c.help, "");
  if (std::string(c.usage).find("TARGET") != std::string::npos) out << "\n" << kTargets;
}

int CountArgs(const char* usage, int* optional) {
  int required = 0;
  *optional = 0;
  std::string u = usage;
  std::size_t i = 0;
  while (i < u.size()) {
    while (i < u.size() && u[i] == ' ') ++i;
    if (i >= u.size()) break;
    (u[i] == '[' ? *optional : required) += 1;
    while (i < u.size() && u[i] != ' ') ++i;
  }
  return required;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
      Overview(std::cerr);
      return 2;
    }
    const std::string command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
      if (args.size() > 1) {
        for (const auto& c : tessera::tools::Commands()) {
          if (args[1] == c.name) {
            CommandHelp(std::cout, c);
            return 0;
          }
        }
        std::cerr << "tessera-scsi: no command \"" << args[1] << "\"\n";
        return 2;
      }
      Overview(std::cout);
      return 0;
    }
    for (const auto& c : tessera::tools::Commands()) {
      if (command != c.name) continue;
      std::vector<std::string> rest(args.begin() + 1, args.end());
      for (const std::string& a : rest) {
        if (a == "--help" || a == "-h") {
          CommandHelp(std::cout, c);
          return 0;
        }
      }
      int optional = 0;
      int required = CountArgs(c.usage, &optional);
      if (static_cast<int>(rest.size()) < required ||
          static_cast<int>(rest.size()) > required + optional) {
        std::cerr << "tessera-scsi: usage: tessera-scsi " << c.name << " " << c.usage << "\n";
        return 2;
      }
      // A physical target is found through the registry's device map: an
      // unusable store must not read as "no such device".
      if (std::string(c.usage).rfind("TARGET", 0) == 0 && !rest.empty() &&
          rest[0].rfind("virtual:", 0) != 0 &&
          tessera::reg::RefuseUnusableRegistryStore(stderr, "tessera-scsi") != 0) {
        return 1;
      }
      return c.run(rest, std::cout, std::cerr);
    }
    std::cerr << "tessera-scsi: unknown command \"" << command << "\"; try 'tessera-scsi help'\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tessera-scsi: " << e.what() << "\n";
    return 1;
  }
}
