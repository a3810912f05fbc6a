// The command line of `tessera`: the CLI11 parser, bound to the commands'
// option structs. Only parsing lives here; the commands are in commands.cc.
#include <sstream>

#include "cli/command_line.h"
#include "tools/tessera/commands.h"
#include "tools/tessera/store_commands.h"

namespace tessera::cli {
namespace {

// The pieces of this literal and of the help texts below are joined without a separator, so a
// piece that breaks off between two words must end with its own space.
constexpr char kDescription[] =
    "Splits a physical tape library into virtual libraries, each of which the host sees as "
    "a medium changer of its own, and shows and removes that configuration. The tape "
    "engine presents a changed configuration when it reloads (split and unsplit --apply ask a "
    "serving engine for it) or at its next start. Devices are named by their tape engine "
    "number: 5 or DEVICE5. Physical slots are numbered as 'tessera-scsi status' shows them, "
    "the first slot 1.";

constexpr char kDevicesHelp[] =
    "Lists the tape engine's devices: number, kind (library, flagged-library, tape-drive, "
    "shared, other), state (ordinary, virtual, virtualized), address board:bus:target:LUN, "
    "drives, slots (a virtual library's own physical slots in brackets; cN the cleaning slot, "
    "physical slot N) and description. An empty machine lists nothing.";

constexpr char kSplitHelp[] =
    "Splits a library into virtual libraries, one for each --part, and save. DRIVES are the "
    "device numbers of the part's drives, separated by commas, or ranges such as 6-13; SLOTS "
    "the number of the part's own slots. The parts take the library's slots in order and "
    "together must give out every drive and every slot but the cleaning slot: that one, the "
    "library's last, is shared by all, each virtual library sees it as its own last slot, and "
    "it is never counted in SLOTS. When any part is refused nothing is saved; a second "
    "command on the same library is refused while one runs (the library is busy). --dry-run "
    "prints the plan without saving. Example, a library of 20 slots whose slot 20 is the "
    "cleaning slot: tessera split 3 --part 4,5:10 --part 6,7:9. Exit status 3: the split is "
    "saved, but the last good copy of the store (registry.db.last-good) could not be "
    "refreshed; the warning says why.";

// The targets the parser writes into, one struct for each command that takes one. uninstall has no
// options, and the store commands receive words instead, so neither has a member here.
struct Parsed {
  DevicesOptions devices;
  SplitOptions split;
  UnsplitOptions unsplit;
  CheckOptions check;
  TraceOptions trace;
};

}  // namespace

int RunTessera(const std::vector<std::string_view>& args, Streams io) {
  CLI::App app("", "tessera");
  tools::ConfigureApp(app, kDescription);
  app.require_subcommand(1);
  Parsed p;

  CLI::App* devices =
      tools::AddCommand(app, "devices", "List the tape engine's devices", kDevicesHelp);
  devices->add_flag("--json", p.devices.json, "One JSON object {\"devices\": [...]} for scripts");

  CLI::App* split = tools::AddCommand(
      app, "split", "Split a library into virtual libraries and save", kSplitHelp);
  split->add_option("LIBRARY", p.split.library, "The library's device number")->required();
  CLI::Option* part_option =
      split->add_option("--part", p.split.parts,
                        "DRIVES:SLOTS of one virtual library (SLOTS: its own, without the "
                        "cleaning slot)")
      ->required()
      ->type_name("DRIVES:SLOTS")
      ->allow_extra_args(false);
  CLI::Option* tags_option = split->add_option("--tags", p.split.tags,
                    "Volume-tag rule of the --part before it: a prefix (LB) or a range "
                    "(LB0001-LB0099); a cartridge an operator puts in a mail slot whose tag "
                    "falls under it belongs to that virtual library at once")
      ->type_name("RULE")
      ->allow_extra_args(false);
  split->add_flag("--apply", p.split.apply,
                  "Ask the serving tape engine to present the new configuration now (it "
                  "reloads; its virtual changers pause for the reported time)");
  split->add_flag("--dry-run", p.split.dry_run,
                  "Print each virtual library's drives, slots and cleaning slot as the split "
                  "would make them; save nothing");

  CLI::App* unsplit = tools::AddCommand(
      app, "unsplit", "Delete all virtual libraries of a library and save",
      "The library becomes an ordinary library with all its drives and slots again. DEVICE is "
      "the library or any of its virtual libraries. Exit status 3: the change is saved, but the "
      "last good copy of the store could not be refreshed; the warning says why.");
  unsplit->add_option("DEVICE", p.unsplit.device, "The library or any of its virtual libraries")
      ->required();
  unsplit->add_flag("--apply", p.unsplit.apply,
                    "Ask the serving tape engine to present the new configuration now");

  CLI::App* check = tools::AddCommand(
      app, "check", "Report a library that is only partly split",
      "Reports every library that has virtual libraries while its split is incomplete, and every "
      "stored virtual library that cannot be served (a damaged or hand-edited record, named with "
      "what is wrong); exit status 1 when there is one.");
  check->add_flag("--json", p.check.json, "One JSON object for scripts");

  CLI::App* reload = tools::AddCommand(
      app, "reload", "Have the serving tape engine present the stored configuration now",
      "Sends the tape engine SIGHUP and waits until it serves what is stored (the unit's "
      "reload command): virtual changers whose definition did not change answer throughout. "
      "Exit status 1 when no tape engine serves this machine or it refused the configuration "
      "(the reason is printed; it still serves the previous one).");

  CLI::App* uninstall = tools::AddCommand(
      app, "uninstall", "Remove the virtual library configuration and the driver service",
      "Every split library gets back its device section as it was before the split; the "
      "virtual libraries' sections and the library records are deleted; then the driver "
      "service \"vhbadrv\" is stopped and removed.");

  CLI::App* trace = tools::AddCommand(
      app, "trace", "Switch the trace log on or off, or show where it goes",
      "The libraries write TESSERA.LOG and PORTLINK.LOG in the log folder and echo every "
      "message to standard error. Programs started afterwards follow the switch.");
  trace->require_subcommand(1);
  CLI::App* trace_on = tools::AddCommand(*trace, "on", "Trace from now on");
  trace_on->add_option("--dir", p.trace.directory,
                       "The folder of the log files (default: the machine's drive root)");
  CLI::App* trace_off = tools::AddCommand(*trace, "off", "Stop tracing");
  CLI::App* trace_show = tools::AddCommand(*trace, "show", "Show whether tracing is on and where");
  trace_show->add_flag("--json", p.trace.json, "One JSON object for scripts");

  CLI::App* store = tools::AddCommand(
      app, "store", "Check the registry store, or put a saved copy back",
      "tessera store check: the check every program makes when it opens the registry store "
      "(SQLite's integrity check, its layout, and the seal over its keys and values), with "
      "what it found. "
      "tessera store restore FILE [--force]: puts a saved copy back (the save keeps the last good "
      "one as registry.db.last-good beside "
      "the store); the replaced store is kept beside it. An intact store is replaced only with "
      "--force.");
  store->require_subcommand(1);
  CLI::App* store_check = tools::AddCommand(*store, "check", "Check the registry store thoroughly");
  std::string store_file;
  bool store_force = false;
  CLI::App* store_restore =
      tools::AddCommand(*store, "restore", "Put a saved copy of the store back");
  store_restore->add_option("FILE", store_file, "The saved copy")->required();
  store_restore->add_flag("--force", store_force, "Replace an intact store too");

  std::ostringstream out, err;
  const std::optional<int> usage =
      tools::ParseCommandLine(app, std::vector<std::string>(args.begin(), args.end()), out, err);
  std::fputs(out.str().c_str(), io.out);
  std::fputs(err.str().c_str(), io.err);
  if (usage) return *usage;

  if (devices->parsed()) return Devices(p.devices, io);
  if (split->parsed()) {
    // Each --tags belongs to the --part before it.
    std::vector<std::string> by_part(p.split.parts.size());
    std::size_t parts_seen = 0;
    std::size_t tags_seen = 0;
    for (const CLI::Option* option : split->parse_order()) {
      if (option == part_option) {
        ++parts_seen;
      } else if (option == tags_option && tags_seen < p.split.tags.size()) {
        if (parts_seen == 0) {
          std::fputs("tessera split: --tags follows the --part it belongs to\n", io.err);
          return 2;
        }
        by_part[parts_seen - 1] = p.split.tags[tags_seen++];
      }
    }
    p.split.tags = std::move(by_part);
    return Split(p.split, io);
  }
  if (unsplit->parsed()) return Unsplit(p.unsplit, io);
  if (check->parsed()) return Check(p.check, io);
  if (reload->parsed()) return Reload(io);
  if (uninstall->parsed()) return Uninstall(io);
  if (store_check->parsed()) return RunStore({"check"}, io);
  if (store_restore->parsed()) {
    Arguments words{"restore", store_file};
    if (store_force) words.push_back("--force");
    return RunStore(words, io);
  }
  if (trace_on->parsed()) p.trace.action = TraceOptions::Action::kOn;
  if (trace_off->parsed()) p.trace.action = TraceOptions::Action::kOff;
  if (trace_show->parsed()) p.trace.action = TraceOptions::Action::kShow;
  return Trace(p.trace, io);
}

}  // namespace tessera::cli
