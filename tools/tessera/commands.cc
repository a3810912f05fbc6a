#include "tools/tessera/commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "config_api/partcfg.h"
#include "config_api/result_codes.h"
#include "config_store/device_info.h"
#include "tools/tessera/arguments.h"
#include "tools/tessera/configuration_change.h"
#include "tools/tessera/device_listing.h"

namespace tessera::cli {
namespace {

constexpr std::uint32_t kNoLibraryConfigured = partcfg::kResultNoLibrary;

// The wizard's texts for the checks it makes before a split and at Finish.
constexpr char kTextNotFullyConfigured[] =
    "The selected Library is not fully configured as Virtual Library.";

constexpr char kMainHelp[] =
    "Usage: tessera COMMAND [OPTIONS]\n"
    "\n"
    "Splits a physical tape library into virtual libraries, each of which the host sees as\n"
    "a medium changer of its own, and shows and removes that configuration. The tape\n"
    "engine presents a changed configuration when it reloads (split and unsplit --apply\n"
    "ask a serving engine for it) or at its next start.\n"
    "\n"
    "Commands:\n"
    "  devices     list the tape engine's devices\n"
    "  split       split a library into virtual libraries and save\n"
    "  unsplit     delete all virtual libraries of a library and save\n"
    "  check       report a library that is only partly split\n"
    "  uninstall   remove the whole virtual library configuration and the driver service\n"
    "  help        show this help, or the help of a command\n"
    "\n"
    "Run 'tessera COMMAND --help' for the options of a command. The machine is the one\n"
    "under TESSERA_MACHINE (default /var/lib/tessera).\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed (the reason is shown), 2 bad usage.\n";

constexpr char kDevicesHelp[] =
    "Usage: tessera devices [--json]\n"
    "\n"
    "Lists every device of the tape engine's configuration: its device number, kind,\n"
    "state, address (board:bus:SCSI id:LUN), drives, slots and description.\n"
    "\n"
    "Kinds: library, flagged-library (a library the changer list flags; it cannot be\n"
    "split), tape-drive, shared (a shared or unknown device), other. States: ordinary,\n"
    "virtual (a virtual library), virtualized (a library split into virtual libraries).\n"
    "Slots: the number of slots; for a virtual library its own physical slots in\n"
    "brackets; cN: the cleaning slot, physical slot N. Physical slots are numbered as\n"
    "'tessera-scsi status' shows them, the first slot 1.\n"
    "\n"
    "Options:\n"
    "  --json    print one JSON object {\"devices\": [...]} for scripts\n";

constexpr char kSplitHelp[] =
    "Usage: tessera split LIBRARY --part DRIVES:SLOTS [--part DRIVES:SLOTS ...] [--apply]\n"
    "\n"
    "Splits the tape library with device number LIBRARY into virtual libraries, one for\n"
    "each --part, and saves the configuration. DRIVES are the device numbers of the\n"
    "part's drives, separated by commas, or ranges such as 6-13; SLOTS is its number of\n"
    "slots. The parts take the library's slots in the order given and together must\n"
    "give out every drive and every slot of the library. The library's cleaning slot,\n"
    "which must be its last slot, is shared by all virtual libraries. Slots are shown\n"
    "as physical slots, numbered from 1 as 'tessera-scsi status' shows them.\n"
    "\n"
    "Example: tessera split 3 --part 4,5:10 --part 6,7:10\n"
    "\n"
    "When any part is refused nothing is saved. A second command on the same library\n"
    "is refused while one runs (the library is busy).\n"
    "\n"
    "Options:\n"
    "  --apply   ask the serving tape engine to present the new configuration now\n"
    "            (it reloads; its virtual changers pause for the reported time)\n";

constexpr char kUnsplitHelp[] =
    "Usage: tessera unsplit DEVICE [--apply]\n"
    "\n"
    "Deletes all virtual libraries of a split library and saves: DEVICE is the device\n"
    "number of the library or of any of its virtual libraries. The library becomes an\n"
    "ordinary library with all its drives and slots again. Every other device keeps its\n"
    "device number.\n"
    "\n"
    "Options:\n"
    "  --apply   ask the serving tape engine to present the new configuration now\n";

constexpr char kCheckHelp[] =
    "Usage: tessera check\n"
    "\n"
    "Reports every library that has virtual libraries while its split is incomplete (not\n"
    "all its drives and slots are given out). Exit status 0 when there is none, 1 when\n"
    "there is one.\n";

constexpr char kUninstallHelp[] =
    "Usage: tessera uninstall\n"
    "\n"
    "Removes the whole virtual library configuration: every split library gets back its\n"
    "device section as it was before the split, the virtual libraries' sections and the\n"
    "library records are deleted. Then the driver service \"vhbadrv\" is stopped and\n"
    "removed.\n";

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

bool WantsHelp(const Arguments& args) {
  for (const std::string_view arg : args) {
    if (IsHelp(arg)) return true;
  }
  return false;
}

int Usage(Streams io, std::string_view command, const std::string& problem) {
  std::fprintf(io.err, "tessera %.*s: %s\nTry 'tessera %.*s --help'.\n",
               static_cast<int>(command.size()), command.data(), problem.c_str(),
               static_cast<int>(command.size()), command.data());
  return kExitUsage;
}

int Refuse(Streams io, std::string_view command, const std::string& text) {
  std::fprintf(io.err, "tessera %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               text.c_str());
  return kExitRefused;
}

int RefuseCode(Streams io, std::string_view command, std::uint32_t code,
               const std::string& context = "") {
  return Refuse(io, command, context + partcfg::ErrorText(code));
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::optional<std::uint16_t> DeviceNumberArgument(std::string_view text) {
  const std::optional<std::uint32_t> n = ParseNumber(text, 0xFFFF);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// Opens the configuration API's context. 0, or the refusal's exit status.
int OpenContext(Streams io, std::string_view command, bool library_needed) {
  const std::uint32_t result = PARTCFGInitialize();
  if (result == 0 || (result == kNoLibraryConfigured && !library_needed)) return kExitOk;
  RefuseCode(io, command, result);
  if (result == kNoLibraryConfigured) {
    std::fputs("No tape library with drives is configured.\n", io.err);
  }
  return kExitRefused;
}

std::vector<TesseraDeviceInfo> AllDevices() {
  std::uint32_t count = 0;
  PARTCFGGetNoOfDevices(&count);
  std::vector<TesseraDeviceInfo> devices;
  devices.reserve(count);
  for (std::uint32_t n = 0; n < count; ++n) {
    TesseraDeviceInfo device{};
    if (PARTCFGGetDeviceInfo(n, &device) == 0) devices.push_back(device);
  }
  return devices;
}

std::string DeviceName(const TesseraDeviceInfo& device) {
  std::string name = "DEVICE" + std::to_string(device.DeviceNumber);
  const std::string description = Description(device);
  if (!description.empty()) name += " (" + description + ")";
  return name;
}

}  // namespace

int RunDevices(const Arguments& args, Streams io) {
  if (WantsHelp(args)) {
    std::fputs(kDevicesHelp, io.out);
    return kExitOk;
  }
  bool json = false;
  for (const std::string_view arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      return Usage(io, "devices", "unexpected argument " + Quoted(arg));
    }
  }
  // A machine without device sections has an empty list, not a failure.
  const std::uint32_t opened = PARTCFGInitialize();
  if (opened != 0 && opened != kNoLibraryConfigured && opened != partcfg::kResultNoValidDevice) {
    return RefuseCode(io, "devices", opened);
  }
  const std::vector<TesseraDeviceInfo> devices =
      opened == partcfg::kResultNoValidDevice ? std::vector<TesseraDeviceInfo>{} : AllDevices();
  PARTCFGClose();  // nothing changed: saves nothing
  const std::string text = json ? FormatDeviceJson(devices) : FormatDeviceTable(devices);
  std::fputs(text.c_str(), io.out);
  return kExitOk;
}

int RunSplit(const Arguments& args, Streams io) {
  if (WantsHelp(args)) {
    std::fputs(kSplitHelp, io.out);
    return kExitOk;
  }
  std::optional<std::uint16_t> library_number;
  std::vector<std::string_view> part_texts;
  bool apply = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--apply") {
      apply = true;
    } else if (arg == "--part") {
      if (i + 1 == args.size()) return Usage(io, "split", "--part needs DRIVES:SLOTS");
      part_texts.push_back(args[++i]);
    } else if (arg.starts_with("--part=")) {
      part_texts.push_back(arg.substr(7));
    } else if (arg.starts_with("-")) {
      return Usage(io, "split", "unknown option " + Quoted(arg));
    } else if (library_number) {
      return Usage(io, "split", "unexpected argument " + Quoted(arg));
    } else {
      library_number = DeviceNumberArgument(arg);
      if (!library_number) {
        return Usage(io, "split", "LIBRARY must be a device number, not " + Quoted(arg));
      }
    }
  }
  if (!library_number) return Usage(io, "split", "LIBRARY is missing");
  if (part_texts.empty()) return Usage(io, "split", "at least one --part is needed");
  std::vector<PartRequest> parts;
  for (const std::string_view text : part_texts) {
    std::string problem;
    std::optional<PartRequest> part = ParsePart(text, &problem);
    if (!part) return Usage(io, "split", "--part " + Quoted(text) + ": " + problem);
    parts.push_back(*part);
  }

  return SplitLibrary(*library_number, parts, part_texts, apply, io);
}

int RunUnsplit(const Arguments& args, Streams io) {
  if (WantsHelp(args)) {
    std::fputs(kUnsplitHelp, io.out);
    return kExitOk;
  }
  bool apply = false;
  Arguments rest;
  for (const std::string_view arg : args) {
    if (arg == "--apply") {
      apply = true;
    } else {
      rest.push_back(arg);
    }
  }
  if (rest.size() != 1)
    return Usage(io, "unsplit", rest.empty() ? "DEVICE is missing" : "only one DEVICE is taken");
  const std::optional<std::uint16_t> number = DeviceNumberArgument(rest[0]);
  if (!number)
    return Usage(io, "unsplit", "DEVICE must be a device number, not " + Quoted(rest[0]));
  return UnsplitLibrary(*number, apply, io);
}

int RunCheck(const Arguments& args, Streams io) {
  if (WantsHelp(args)) {
    std::fputs(kCheckHelp, io.out);
    return kExitOk;
  }
  if (!args.empty()) return Usage(io, "check", "unexpected argument " + Quoted(args[0]));
  if (const int refused = OpenContext(io, "check", false); refused != kExitOk) return refused;
  if (PARTCFGCheckForIncompleteConfiguration() == 1) {
    PARTCFGClose();
    std::fputs("Every split library is completely split.\n", io.out);
    return kExitOk;
  }
  const std::vector<TesseraDeviceInfo> devices = AllDevices();
  PARTCFGClose();
  for (const TesseraDeviceInfo& library : devices) {
    if (library.VirtualState != kVirtualStateOrdinary) continue;
    bool has_virtual = false;
    for (const TesseraDeviceInfo& v : devices) {
      has_virtual |=
          v.VirtualState == kVirtualStateVirtual && v.ParentDeviceNumber == library.DeviceNumber;
    }
    if (has_virtual) {
      std::fprintf(io.out, "%s is only partly split: %s\n", DeviceName(library).c_str(),
                   kTextNotFullyConfigured);
    }
  }
  return kExitRefused;
}

int RunUninstall(const Arguments& args, Streams io) {
  if (WantsHelp(args)) {
    std::fputs(kUninstallHelp, io.out);
    return kExitOk;
  }
  if (!args.empty()) return Usage(io, "uninstall", "unexpected argument " + Quoted(args[0]));
  const std::uint32_t service_was_there = PARTCFGUninstall();

  // The removal reports its failures only to the trace; look for what is
  // left.
  const std::uint32_t opened = PARTCFGInitialize();
  if (opened == 0 || opened == kNoLibraryConfigured) {
    for (const TesseraDeviceInfo& device : AllDevices()) {
      if (device.VirtualState != kVirtualStateOrdinary) {
        return Refuse(io, "uninstall",
                      "the virtual library configuration could not be removed completely; " +
                          DeviceName(device) + " is still " + std::string(DeviceState(device)) +
                          ".");
      }
    }
  }
  std::fputs("The virtual library configuration is removed.\n", io.out);
  std::fputs(service_was_there == 1 ? "The driver service \"vhbadrv\" is removed.\n"
                                    : "No driver service was installed.\n",
             io.out);
  return kExitOk;
}

int RunTessera(const Arguments& args, Streams io) {
  if (args.empty()) {
    std::fputs(kMainHelp, io.err);
    return kExitUsage;
  }
  const std::string_view command = args[0];
  const Arguments rest(args.begin() + 1, args.end());
  if (IsHelp(command)) {
    std::fputs(kMainHelp, io.out);
    return kExitOk;
  }
  if (command == "help") {
    if (rest.empty()) {
      std::fputs(kMainHelp, io.out);
      return kExitOk;
    }
    return RunTessera({rest[0], "--help"}, io);
  }
  if (command == "devices") return RunDevices(rest, io);
  if (command == "split") return RunSplit(rest, io);
  if (command == "unsplit") return RunUnsplit(rest, io);
  if (command == "check") return RunCheck(rest, io);
  if (command == "uninstall") return RunUninstall(rest, io);
  std::fprintf(io.err, "tessera: unknown command '%.*s'\nTry 'tessera --help'.\n",
               static_cast<int>(command.size()), command.data());
  return kExitUsage;
}

}  // namespace tessera::cli
