// tessera-engine-config: sets up the tape engine's device configuration of a
// machine for its tape libraries, real or simulated, the way the tape engine
// writes it when it finds them.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/device_address.h"
#include "outside/mediakit/mediakit.h"
#include "outside/roster/roster.h"
#include "platform/machine_check.h"
#include "platform/win32_error.h"
#include "tools/tessera_engine_config/engine_sections.h"
#include "tools/tessera_engine_config/library_probe.h"

namespace {

using tessera::engine_config::LibrarySetup;

constexpr char kDescription[] =
    "Writes the tape engine's device sections (\"DEVICE0\", \"DEVICE1\", ...) in the "
    "registry of the machine, for its tape libraries, real or simulated, the way the tape "
    "engine writes them when it finds them.";

constexpr char kAddDetails[] =
    "Adds a section for a tape library (type 17) and one for each of its drives, numbered "
    "after the sections already there, in one step: on any error nothing is written. The "
    "drives sit on the library's bus at the SCSI ids after its own. Give the address as "
    "--address B:b:T:L or with --board, --bus, --target and --lun (default 0 each); without "
    "--probe, --identification is required.";

constexpr char kProgram[] = "tessera-engine-config";

// Reports a mistake in the arguments on stderr and returns 2, which callers hand on as the exit
// code. Failures of the machine, the library or the registry give 1 instead, so a script can tell
// a wrong call from work that failed.
int Usage(const std::string& command, const std::string& problem) {
  std::fprintf(stderr, "%s %s: %s\nRun '%s %s --help' for the usage.\n", kProgram, command.c_str(),
               problem.c_str(), kProgram, command.c_str());
  return 2;
}

// Reads the text as eight pairs of hex digits, first pair first: "5001..." starts with the bytes
// 0x50, 0x01. Separators and a "0x" prefix are refused. On false, *out may already hold the pairs
// before the bad one, so the caller parses into a local array and copies it only on success.
bool ParseWorldWideId(const char* text, std::array<std::uint8_t, 8>* out) {
  // The length must be settled before the loop: the last pair is read at indexes 14 and 15.
  if (std::strlen(text) != 16) return false;
  for (int i = 0; i < 8; ++i) {
    char byte[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    unsigned long value = std::strtoul(byte, &end, 16);
    // strtoul by itself accepts a leading space or sign, so "+5" would pass as 5; the test of the
    // first character stops that. A bad second character shows in `end`: for "5g" it points at the
    // 'g', not at the terminator.
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(byte[0]))) return false;
    (*out)[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// `note`: what the probe found, printed after the library's line.
int AddLibrary(LibrarySetup setup, const std::string& note = "") {
  // Receives the number of the library's own section; the messages below count the drives'
  // sections on from it.
  std::uint16_t library = 0;
  std::string error;
  if (!tessera::engine_config::AddLibrarySections(setup, &library, &error)) {
    std::fprintf(stderr, "tessera-engine-config: %s\n", error.c_str());
    return 1;
  }
  std::printf("DEVICE%u: tape library %s at %u:%u:%u:%u", library, setup.identification.c_str(),
              setup.board, setup.bus, setup.target, setup.lun);
  if (setup.drives == 1) std::printf(", drive DEVICE%u", library + 1);
  // The last drive is at library + drives, because the first is at library + 1: library 3 with 2
  // drives prints DEVICE4 to DEVICE5. With no drives the line names the library alone.
  if (setup.drives > 1) {
    std::printf(", drives DEVICE%u to DEVICE%u", library + 1, library + setup.drives);
  }
  std::printf("\n%s", note.c_str());
  return 0;
}

// Whether the changer list knows the model, and the library's own counts,
// in words for the administrator.
std::string CountsNote(const tessera::engine_config::ProbedLibrary& probed) {
  // An entry whose Flags are 0 is taken to mean that the list does not know the model.
  const roster::ChangerListEntry* listed = roster::FindChangerByName(probed.identification);
  char text[256];
  if (listed->Flags == 0) {
    std::snprintf(text, sizeof text,
                  "  the changer list does not know this model: slots counted from the library: "
                  "%u, drives: %u, mail slots: %u\n",
                  probed.slots, probed.drives, probed.mail_slots);
  } else {
    // The precision stops the copy of Model after 44 characters, even if no terminator comes
    // before that. With it, and three counts of at most five digits, the text fits in the buffer.
    std::snprintf(text, sizeof text,
                  "  the changer list knows it as \"%.44s\"; the library reports %u slots, %u "
                  "drives, %u mail slots\n",
                  listed->Model, probed.slots, probed.drives, probed.mail_slots);
  }
  return text;
}

// Asks the library at the setup's address and fills in identification, serial number and drives.
// Both refusals come before the first write to *setup or *note, so on false the two are unchanged
// and the reason is already on stderr. Callers apply options given by hand afterwards, since this
// overwrites the fields it fills.
bool Probe(LibrarySetup* setup, std::string* note = nullptr) {
  tessera::engine_config::ProbedLibrary probed;
  std::string error;
  if (!tessera::engine_config::ProbeLibrary(setup->board, setup->bus, setup->target, setup->lun,
                                            &probed, &error)) {
    std::fprintf(stderr, "tessera-engine-config: %u:%u:%u:%u: %s\n", setup->board, setup->bus,
                 setup->target, setup->lun, error.c_str());
    return false;
  }
  // cleaning_slot is an index from 0, so with 24 slots the index 23 (slot 24) is the last one
  // accepted, and 24 (slot 25) is refused. The message adds the 1 back to show the number the user
  // typed. A library that reports no slots refuses any cleaning slot.
  if (setup->cleaning_slot && *setup->cleaning_slot >= probed.slots) {
    std::fprintf(stderr,
                 "tessera-engine-config: --cleaning-slot %u: the library at %u:%u:%u:%u has %u "
                 "slots, numbered from 1; give one of them (usually the last, %u)\n",
                 *setup->cleaning_slot + 1u, setup->board, setup->bus, setup->target, setup->lun,
                 probed.slots, probed.slots);
    return false;
  }
  if (note != nullptr) *note = CountsNote(probed);
  setup->identification = probed.identification;
  setup->serial = probed.serial;
  // This count stays for a simulated library. For a real one it is replaced at the end by the
  // number of drives matched to kernel devices.
  setup->drives = probed.drives;
  if (probed.simulated) return true;  // its drives are the simulator's stand-ins
  // A real library: only the drives this machine's kernel has are recorded,
  // each at the kernel's address.
  setup->drive_devices.clear();
  // Keeps element order, so the drives are handed on in the order the library has them. A drive
  // without a kernel device is reported and left out, but does not make the probe fail.
  for (const auto& drive : probed.drive_elements) {
    if (drive.device) {
      setup->drive_devices.push_back({drive.device->board, drive.device->bus,
                                      drive.device->target, drive.device->lun,
                                      drive.device_identification, drive.device_serial});
      continue;
    }
    // The string joined for the identifier is a temporary that lives until the whole fprintf call
    // has ended, so its c_str() is still valid while it is printed.
    std::fprintf(stderr,
                 "tessera-engine-config: the library's drive at element %u (%s) is not a tape "
                 "device of this machine's kernel: not recorded\n",
                 drive.element,
                 drive.identifier.empty() ? "it reports no device identifier"
                                          : ("identifier \"" + drive.identifier + "\"").c_str());
  }
  // The library's own count can exceed the elements it described. The loop above could not report
  // those drives, so they are counted here: 4 drives and 3 elements give 1 not recorded. The
  // condition also keeps the unsigned subtraction from wrapping.
  if (probed.drive_elements.size() < probed.drives) {
    std::fprintf(stderr,
                 "tessera-engine-config: the library names %u drives but reports %zu drive "
                 "elements: %zu not recorded\n",
                 probed.drives, probed.drive_elements.size(),
                 probed.drives - probed.drive_elements.size());
  }
  // Keeps the count equal to the list. It may be 0, in which case the library is still added,
  // without drives.
  setup->drives = static_cast<std::uint16_t>(setup->drive_devices.size());
  return true;
}

// The values of add-library as the command line parser leaves them. An optional stays empty when
// its option was not given, which AddLibraryCommand needs to tell "--drives 0" from no --drives at
// all.
struct AddOptions {
  std::optional<std::string> address;
  std::uint16_t board = 0, bus = 0, target = 0, lun = 0;
  bool probe = false;
  std::optional<std::string> identification, serial, world_wide_id;
  std::optional<std::uint16_t> drives, cleaning_slot;
  std::uint16_t drive_type = 5;
};

// Builds the setup in layers: address, checked options, then what the probe finds, then the values
// given by hand, which win. Returns 2 for a mistake in the arguments and 1 when the machine, the
// probe or the writing fails.
int AddLibraryCommand(const AddOptions& o) {
  LibrarySetup setup;
  setup.board = o.board;
  setup.bus = o.bus;
  setup.target = o.target;
  setup.lun = o.lun;
  // --address replaces all four single options, even those also given.
  if (o.address) {
    std::string error;
    const std::optional<tessera::tools::DeviceAddress> a =
        tessera::tools::ParseDeviceAddress(*o.address, &error);
    // The board is compared with 0xFFFF before the cast below cuts it to 16 bits; otherwise board
    // 65536 would become board 0. When parsing failed, the parser's own text is shown.
    if (!a || a->kind != tessera::tools::DeviceAddress::Kind::kScsi || a->board > 0xFFFF) {
      return Usage("add-library", a ? "--address takes B:b:T:L" : error);
    }
    setup.board = static_cast<std::uint16_t>(a->board);
    setup.bus = static_cast<std::uint16_t>(a->bus);
    setup.target = static_cast<std::uint16_t>(a->target);
    setup.lun = static_cast<std::uint16_t>(a->lun);
  }
  setup.drive_type = o.drive_type;
  // Slots count from 1 on the command line; the section keeps the index.
  if (o.cleaning_slot) setup.cleaning_slot = static_cast<std::uint16_t>(*o.cleaning_slot - 1);
  if (o.world_wide_id) {
    std::array<std::uint8_t, 8> id{};
    if (!ParseWorldWideId(o.world_wide_id->c_str(), &id)) {
      return Usage("add-library", "--world-wide-id takes 16 hex digits, not " + *o.world_wide_id);
    }
    setup.world_wide_id = id;
  }
  if (o.serial && o.serial->size() > 32) {
    return Usage("add-library", "--serial takes at most 32 characters");
  }
  // Comes after the checks that need only the arguments, so a mistyped option is reported without
  // the machine being looked at.
  if (!tessera::tools::MachineReady(std::cerr, kProgram, tessera::platform::MachineUse::kCreate)) {
    return 1;
  }
  std::string note;
  // Probe has already printed its reason, so nothing is added here. Without a probe the number of
  // drives is unknown and 2 is assumed, until --drives says otherwise.
  if (o.probe && !Probe(&setup, &note)) return 1;
  if (!o.probe) setup.drives = 2;
  if (o.identification) setup.identification = *o.identification;
  if (o.serial) setup.serial = *o.serial;
  if (o.drives) {
    // Given by hand: that many drives, at the SCSI ids after the library's.
    setup.drives = *o.drives;
    setup.drive_devices.clear();
  }
  // Can be checked only now, because the probe may have supplied the identification.
  if (setup.identification.empty()) {
    return Usage("add-library", "give --identification, or --probe to ask the library");
  }
  return AddLibrary(setup, note);
}

// Probes and adds each changer of the device map on its own. One that fails sets the exit code to
// 1 but does not stop the others, and sections added before or after it remain.
int ScanCommand(std::uint16_t drive_type) {
  if (!tessera::tools::MachineReady(std::cerr, kProgram, tessera::platform::MachineUse::kCreate)) {
    return 1;
  }
  LibrarySetup base;
  base.drive_type = drive_type;
  int result = 0;
  int added = 0;
  for (const auto& address : tessera::engine_config::ListMediumChangers()) {
    // Skipping addresses that already have a section lets the scan be run again without adding the
    // same library twice.
    if (tessera::engine_config::AddressConfigured(address.board, address.bus, address.target,
                                                  address.lun)) {
      continue;
    }
    // A fresh copy for each changer: the serial number and drive list of one library must not
    // carry over to the next.
    LibrarySetup setup = base;
    setup.board = address.board;
    setup.bus = address.bus;
    setup.target = address.target;
    setup.lun = address.lun;
    std::string note;
    if (!Probe(&setup, &note) || AddLibrary(setup, note) != 0) {
      result = 1;
      continue;
    }
    ++added;
  }
  // Printed only when nothing failed; after a failure stderr already holds the reason, and this
  // line would hide it.
  if (added == 0 && result == 0) std::printf("no medium changer without a section found\n");
  return result;
}

int ListCommand(bool json) {
  if (!tessera::tools::MachineReady(std::cerr, kProgram, tessera::platform::MachineUse::kRead)) {
    return 1;
  }
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  std::error_code ec;
  // With an error code passed, exists() does not throw; a path that cannot be examined counts as
  // absent.
  if (!std::filesystem::exists(tessera::platform::RegistryPathName(), ec)) {
    // Nothing configured, and reading makes no registry.
    if (json) {
      tessera::tools::PrintJson(std::cout, {{"sections", sections}});
    } else {
      std::printf("no device sections\n");
    }
    return 0;
  }
  int d = 0;
  // Sections are numbered without gaps, so the first missing number ends the list: with DEVICE0,
  // DEVICE1 and DEVICE3 present, only the first two are shown. After the loop d is the number of
  // sections found.
  for (; d < 255; ++d) {
    std::string section = "DEVICE" + std::to_string(d);
    if (mediakit::ProbeProfileSection(section.c_str(), nullptr) != 0) break;
    char info[300], drives[300];
    mediakit::ReadProfileText(section.c_str(), "Info", "(no Info)", info, sizeof info, "");
    mediakit::ReadProfileText(section.c_str(), "ReservedDrives", "", drives, sizeof drives, "");
    if (json) {
      sections.push_back(
          {{"section", section}, {"number", d}, {"info", info}, {"reserved_drives", drives}});
      continue;
    }
    std::printf("%-9s %s", section.c_str(), info);
    if (drives[0] != '\0') std::printf("  drives %s", drives);
    std::printf("\n");
  }
  if (json) {
    // The JSON goes out through the C++ stream; flushing first keeps anything still buffered by
    // printf ahead of it.
    std::fflush(stdout);
    tessera::tools::PrintJson(std::cout, {{"sections", sections}});
  } else if (d == 0) {
    std::printf("no device sections\n");
  }
  return 0;
}

int SharedDevicesCommand(const std::string& a) {
  if (!tessera::tools::MachineReady(std::cerr, kProgram, tessera::platform::MachineUse::kWrite)) {
    return 1;
  }
  // Zeroed as a whole, because the complete record is written and no field may hold a chance
  // value.
  mediakit::DeviceSharingSettings settings{};
  // The parser admits only "on" and "off", so whatever is not "on" here is "off".
  settings.DetectSharedDevices = a == "on" ? 1 : 0;
  if (std::uint32_t error =
          mediakit::WriteSettingRecord(mediakit::kSettingDeviceSharing, &settings, sizeof settings);
      error != 0) {
    std::fprintf(stderr, "tessera-engine-config: the registry refused the setting: %s\n",
                 tessera::platform::DescribeWin32Error(error).c_str());
    return 1;
  }
  std::printf("shared-device rules %s\n", a == "on" ? "on" : "off");
  return 0;
}

}  // namespace

// Binds each option to a local variable, parses once, and only then runs the chosen command. The
// parser writes through references, so these variables must outlive the parse.
int main(int argc, char** argv) {
  using namespace tessera::tools;
  CLI::App app("", kProgram);
  ConfigureApp(app, kDescription);
  // Demands exactly one subcommand, so at most one of the parsed() tests at the end holds.
  app.require_subcommand(1);

  AddOptions add;
  CLI::App* add_cmd = AddCommand(
      app, "add-library", "Add the sections of one tape library and its drives", kAddDetails);
  add_cmd->add_option("--address", add.address, "The library's address")->type_name("B:b:T:L");
  add_cmd->add_option("--board", add.board, "The library's board")->check(CLI::Range(0, 0xFFFF));
  add_cmd->add_option("--bus", add.bus, "Its bus")->check(CLI::Range(0, 0xFFFF));
  add_cmd->add_option("--target", add.target, "Its SCSI id")->check(CLI::Range(0, 255));
  add_cmd->add_option("--lun", add.lun, "Its LUN")->check(CLI::Range(0, 255));
  add_cmd->add_flag("--probe", add.probe,
                    "Ask the library at that address for its identification, serial number and "
                    "drives; of a real library only the drives the kernel has are recorded, at "
                    "the kernel's addresses (a simulated library's drives are its own stand-ins)");
  add_cmd->add_option("--identification", add.identification,
                      "Vendor (8), product (16) and revision (4) as INQUIRY gives them");
  add_cmd->add_option("--serial", add.serial, "Serial number (default: the probed one)");
  add_cmd->add_option("--drives", add.drives,
                      "Number of drives, at the SCSI ids after the library's (default: the "
                      "drives the probe finds, else 2)")
      ->check(CLI::Range(0, 32));
  add_cmd->add_option("--drive-type", add.drive_type, "The drives' device type (default 5)");
  // The lower bound matters: AddLibraryCommand subtracts 1, and a slot 0 would wrap to index
  // 65535.
  add_cmd
      ->add_option("--cleaning-slot", add.cleaning_slot,
                   "The slot of the cleaning cartridge, counted from 1")
      ->check(CLI::Range(1, 0xFFFF));
  add_cmd
      ->add_option("--world-wide-id", add.world_wide_id,
                   "The library's 8-byte world wide identifier")
      ->type_name("HEX16");

  std::uint16_t scan_drive_type = 5;
  CLI::App* scan = AddCommand(
      app, "scan", "Add every medium changer of the device map that has no section",
      "Adds, as add-library --probe does, every medium changer that the machine's SCSI device "
      "map (HARDWARE\\DEVICEMAP\\Scsi) lists and that no section names (a running "
      "changer-sim is one).");
  scan->add_option("--drive-type", scan_drive_type, "The drives' device type (default 5)");

  bool list_json = false;
  CLI::App* list = AddCommand(app, "list", "Print every device section",
                              "Prints each section's number, \"Info\" and \"ReservedDrives\".");
  list->add_flag("--json", list_json, "One JSON object for scripts");

  std::string sharing;
  CLI::App* shared = AddCommand(
      app, "shared-devices", "Switch the tape engine's shared-device rules",
      "With the rules on, a tape library, or a device of type 5 or 13, that has a world wide "
      "identifier or sits behind a shared host adapter is never split.");
  shared->add_option("on|off", sharing, "on or off")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));

  std::vector<std::string> args(argv + 1, argv + argc);
  // A value means the run ends here with that exit code; an empty result lets the command go
  // ahead.
  if (const std::optional<int> usage = ParseCommandLine(app, args, std::cout, std::cerr)) {
    return *usage;
  }
  if (add_cmd->parsed()) return AddLibraryCommand(add);
  if (scan->parsed()) return ScanCommand(scan_drive_type);
  if (list->parsed()) return ListCommand(list_json);
  if (shared->parsed()) return SharedDevicesCommand(sharing);
  return kExitUsage;
}
