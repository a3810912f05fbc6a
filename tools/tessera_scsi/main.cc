// tessera-scsi: sends SCSI commands to a device by its address and shows the
// answers. The command line is parsed here; the commands are in commands.cc.
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/device_address.h"
#include "tools/tessera_scsi/commands.h"

namespace {

constexpr char kDescription[] =
    "Sends SCSI commands to a medium changer or another SCSI device and shows the answers, "
    "with the verbs of the usual changer tools.\n"
    "TARGET names the device, as the first word after the command or with -f: B:b:T:L "
    "(board, bus, target, LUN, as 'tessera-scsi list' shows; on the virtual adapter that is a "
    "virtual changer, reached through the driver as a backup application reaches it), DEVICEn "
    "or n (the tape engine's device n), or the older virtual:PORT:TARGET.\n"
    "Slots count from 1 as 'status' shows them, drives from 0.";

}  // namespace

int main(int argc, char** argv) {
  try {
    using namespace tessera::tools;
    CLI::App app("", "tessera-scsi");
    ConfigureApp(app, kDescription);
    app.require_subcommand(1);
    // CLI11 subcommands take this setting from their parent when they are created, so it comes
    // before the loop below. It lets -f and --timeout stand after the command's name as well.
    app.fallthrough();
    Invocation inv;
    // All options write into the one `inv`, which the chosen command later receives. A device left
    // unset here means that the command takes it from its first argument.
    app.add_option("-f,--device", inv.device, "The device (TARGET) the command goes to")
        ->type_name("TARGET");
    app.add_option("--timeout", inv.timeout_seconds,
                   "Seconds each command may take on the virtual adapter (default 10 for "
                   "questions, 600 for moves)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1u, 86400u));
    std::vector<std::pair<CLI::App*, const ToolCommand*>> subcommands;
    // Taken by reference, because the address of each entry is kept for the dispatch after
    // parsing.
    for (const ToolCommand& c : Commands()) {
      CLI::App* sub = AddCommand(app, c.name, c.help,
                                 std::string("Usage: tessera-scsi ") + c.name + " " + c.usage);
      // The commands can share inv.args since exactly one of them is accepted per run.
      sub->add_option("ARGUMENTS", inv.args, c.usage)->type_name("");
      if (c.reports) sub->add_flag("--json", inv.json, "One JSON object for scripts");
      subcommands.emplace_back(sub, &c);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // A value means that the run ends here with that exit code, as after --help; this comes before
    // the machine is looked at.
    if (const std::optional<int> usage = ParseCommandLine(app, args, std::cout, std::cerr)) {
      return *usage;
    }
    if (!MachineReady(std::cerr, "tessera-scsi", tessera::platform::MachineUse::kRead)) {
      return kExitFailed;
    }
    for (const auto& [sub, command] : subcommands) {
      if (!sub->parsed()) continue;
      inv.command = command;
      return command->run(inv, std::cout, std::cerr);
    }
    return kExitUsage;
  } catch (const std::exception& e) {
    // An exception ends as a message and the exit code of a failed command, not as an abort.
    std::cerr << "tessera-scsi: " << e.what() << "\n";
    return 1;
  }
}
