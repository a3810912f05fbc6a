// tessera-engine-config: sets up the tape engine's device configuration of a
// machine for its tape libraries, real or simulated, the way the tape engine
// writes it when it finds them.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/mediakit/mediakit.h"
#include "platform/registry_store_check.h"
#include "tools/tessera_engine_config/engine_sections.h"
#include "tools/tessera_engine_config/library_probe.h"

namespace {

using tessera::engine_config::LibrarySetup;

constexpr char kUsage[] =
    "usage: tessera-engine-config COMMAND [OPTIONS]\n"
    "\n"
    "Writes the tape engine's device sections (\"DEVICE0\", \"DEVICE1\", ...) in the\n"
    "registry of the machine named by TESSERA_MACHINE (default /var/lib/tessera).\n"
    "\n"
    "Commands:\n"
    "  add-library   add the sections of one tape library and its drives\n"
    "  scan          add every medium changer of the SCSI device map that has no\n"
    "                section yet, asking each what it is (a running changer-sim is\n"
    "                one)\n"
    "  list          print every device section\n"
    "  shared-devices on|off\n"
    "                switch the tape engine's shared-device rules\n"
    "  help [COMMAND]\n"
    "                this text, or a command's\n";

constexpr char kAddUsage[] =
    "usage: tessera-engine-config add-library [OPTIONS]\n"
    "\n"
    "Adds a section for a tape library (type 17) and one for each of its drives,\n"
    "numbered after the sections already there, in one step: on any error nothing\n"
    "is written. The drives sit on the library's bus at the SCSI ids after its own.\n"
    "\n"
    "  --board N --bus N --target N --lun N\n"
    "                       the library's address (default 0 each)\n"
    "  --probe              ask the library at that address for its identification,\n"
    "                       serial number and number of drives\n"
    "  --identification T   vendor (8), product (16) and revision (4) as INQUIRY\n"
    "                       gives them (required without --probe)\n"
    "  --serial T           serial number (default: the probed one, else none)\n"
    "  --drives N           number of drives, 0 to 32 (default: the probed number,\n"
    "                       else 2)\n"
    "  --drive-type N       the drives' device type (default 5)\n"
    "  --cleaning-slot N    the slot index of the cleaning cartridge\n"
    "  --world-wide-id HEX  the library's 8-byte world wide identifier, 16 hex digits\n";

constexpr char kScanUsage[] =
    "usage: tessera-engine-config scan [--drive-type N]\n"
    "\n"
    "Adds, as add-library --probe does, every medium changer that the machine's\n"
    "SCSI device map (HARDWARE\\DEVICEMAP\\Scsi) lists and that no section names.\n";

constexpr char kListUsage[] =
    "usage: tessera-engine-config list\n"
    "\n"
    "Prints each device section's number, \"Info\" and \"ReservedDrives\".\n";

constexpr char kSharedUsage[] =
    "usage: tessera-engine-config shared-devices on|off\n"
    "\n"
    "With the rules on, a tape library, or a device of type 5 or 13, that has a\n"
    "world wide identifier or sits behind a shared host adapter is never split.\n";

int Usage(const char* text, const std::string& problem) {
  std::fprintf(stderr, "tessera-engine-config: %s\n\n%s", problem.c_str(), text);
  return 2;
}

bool ParseNumber(const char* text, unsigned max, std::uint16_t* out) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 0);
  if (text[0] == '\0' || text[0] == '-' || *end != '\0' || value > max) return false;
  *out = static_cast<std::uint16_t>(value);
  return true;
}

bool ParseWorldWideId(const char* text, std::array<std::uint8_t, 8>* out) {
  if (std::strlen(text) != 16) return false;
  for (int i = 0; i < 8; ++i) {
    char byte[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    unsigned long value = std::strtoul(byte, &end, 16);
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(byte[0]))) return false;
    (*out)[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

int AddLibrary(LibrarySetup setup) {
  std::uint16_t library = 0;
  std::string error;
  if (!tessera::engine_config::AddLibrarySections(setup, &library, &error)) {
    std::fprintf(stderr, "tessera-engine-config: %s\n", error.c_str());
    return 1;
  }
  std::printf("DEVICE%u: tape library %s at %u:%u:%u:%u", library, setup.identification.c_str(),
              setup.board, setup.bus, setup.target, setup.lun);
  if (setup.drives == 1) std::printf(", drive DEVICE%u", library + 1);
  if (setup.drives > 1) {
    std::printf(", drives DEVICE%u to DEVICE%u", library + 1, library + setup.drives);
  }
  std::printf("\n");
  return 0;
}

bool Probe(LibrarySetup* setup) {
  tessera::engine_config::ProbedLibrary probed;
  std::string error;
  if (!tessera::engine_config::ProbeLibrary(setup->board, setup->bus, setup->target, setup->lun,
                                            &probed, &error)) {
    std::fprintf(stderr, "tessera-engine-config: %u:%u:%u:%u: %s\n", setup->board, setup->bus,
                 setup->target, setup->lun, error.c_str());
    return false;
  }
  setup->identification = probed.identification;
  setup->serial = probed.serial;
  setup->drives = probed.drives;
  return true;
}

int AddLibraryCommand(int argc, char** argv) {
  LibrarySetup setup;
  bool probe = false;
  std::optional<std::string> identification, serial;
  std::optional<std::uint16_t> drives;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kAddUsage, stdout);
      return 0;
    }
    if (a == "--probe") {
      probe = true;
      continue;
    }
    if (i + 1 >= argc)
      return Usage(kAddUsage, "unknown option or missing value: " + std::string(a));
    const char* v = argv[++i];
    std::uint16_t n = 0;
    bool ok = true;
    if (a == "--board") {
      ok = ParseNumber(v, 0xFFFF, &setup.board);
    } else if (a == "--bus") {
      ok = ParseNumber(v, 0xFFFF, &setup.bus);
    } else if (a == "--target") {
      ok = ParseNumber(v, 255, &setup.target);
    } else if (a == "--lun") {
      ok = ParseNumber(v, 255, &setup.lun);
    } else if (a == "--identification") {
      identification = v;
    } else if (a == "--serial") {
      serial = v;
      ok = serial->size() <= 32;
    } else if (a == "--drives") {
      ok = ParseNumber(v, 32, &n);
      drives = n;
    } else if (a == "--drive-type") {
      ok = ParseNumber(v, 0xFFFF, &setup.drive_type);
    } else if (a == "--cleaning-slot") {
      ok = ParseNumber(v, 0xFFFE, &n);
      setup.cleaning_slot = n;
    } else if (a == "--world-wide-id") {
      std::array<std::uint8_t, 8> id{};
      ok = ParseWorldWideId(v, &id);
      setup.world_wide_id = id;
    } else {
      return Usage(kAddUsage, "unknown option: " + std::string(a));
    }
    if (!ok) return Usage(kAddUsage, "bad value for " + std::string(a) + ": " + v);
  }
  if (probe && !Probe(&setup)) return 1;
  if (!probe) setup.drives = 2;
  if (identification) setup.identification = *identification;
  if (serial) setup.serial = *serial;
  if (drives) setup.drives = *drives;
  if (setup.identification.empty()) {
    return Usage(kAddUsage, "give --identification, or --probe to ask the library");
  }
  return AddLibrary(setup);
}

int ScanCommand(int argc, char** argv) {
  LibrarySetup base;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kScanUsage, stdout);
      return 0;
    }
    if (a == "--drive-type" && i + 1 < argc && ParseNumber(argv[i + 1], 0xFFFF, &base.drive_type)) {
      ++i;
      continue;
    }
    return Usage(kScanUsage, "unknown option or bad value: " + std::string(a));
  }
  int result = 0;
  int added = 0;
  for (const auto& address : tessera::engine_config::ListMediumChangers()) {
    if (tessera::engine_config::AddressConfigured(address.board, address.bus, address.target,
                                                  address.lun)) {
      continue;
    }
    LibrarySetup setup = base;
    setup.board = address.board;
    setup.bus = address.bus;
    setup.target = address.target;
    setup.lun = address.lun;
    if (!Probe(&setup) || AddLibrary(setup) != 0) {
      result = 1;
      continue;
    }
    ++added;
  }
  if (added == 0 && result == 0) std::printf("no medium changer without a section found\n");
  return result;
}

int ListCommand(int argc, char** argv) {
  if (argc > 0) {
    if (std::string_view(argv[0]) == "--help" || std::string_view(argv[0]) == "-h") {
      std::fputs(kListUsage, stdout);
      return 0;
    }
    return Usage(kListUsage, "unknown option: " + std::string(argv[0]));
  }
  int d = 0;
  for (; d < 255; ++d) {
    std::string section = "DEVICE" + std::to_string(d);
    if (mediakit::ProbeProfileSection(section.c_str(), nullptr) != 0) break;
    char info[300], drives[300];
    mediakit::ReadProfileText(section.c_str(), "Info", "(no Info)", info, sizeof info, "");
    mediakit::ReadProfileText(section.c_str(), "ReservedDrives", "", drives, sizeof drives, "");
    std::printf("%-9s %s", section.c_str(), info);
    if (drives[0] != '\0') std::printf("  drives %s", drives);
    std::printf("\n");
  }
  if (d == 0) std::printf("no device sections\n");
  return 0;
}

int SharedDevicesCommand(int argc, char** argv) {
  if (argc != 1) return Usage(kSharedUsage, "say on or off");
  std::string_view a = argv[0];
  if (a == "--help" || a == "-h") {
    std::fputs(kSharedUsage, stdout);
    return 0;
  }
  if (a != "on" && a != "off") return Usage(kSharedUsage, "say on or off, not " + std::string(a));
  mediakit::DeviceSharingSettings settings{};
  settings.DetectSharedDevices = a == "on" ? 1 : 0;
  if (std::uint32_t error =
          mediakit::WriteSettingRecord(mediakit::kSettingDeviceSharing, &settings, sizeof settings);
      error != 0) {
    std::fprintf(stderr, "tessera-engine-config: the registry refused the setting (error %u)\n",
                 error);
    return 1;
  }
  std::printf("shared-device rules %s\n", a == "on" ? "on" : "off");
  return 0;
}

const char* CommandUsage(std::string_view command) {
  if (command == "add-library") return kAddUsage;
  if (command == "scan") return kScanUsage;
  if (command == "list") return kListUsage;
  if (command == "shared-devices") return kSharedUsage;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(kUsage, "no command given");
  std::string_view command = argv[1];
  int rest = argc - 2;
  char** args = argv + 2;
  if (command == "--help" || command == "-h" || command == "help") {
    const char* text = rest > 0 ? CommandUsage(args[0]) : kUsage;
    if (text == nullptr) return Usage(kUsage, "no such command: " + std::string(args[0]));
    std::fputs(text, stdout);
    return 0;
  }
  if (tessera::reg::RefuseUnusableRegistryStore(stderr, "tessera-engine-config") != 0) return 1;
  if (command == "add-library") return AddLibraryCommand(rest, args);
  if (command == "scan") return ScanCommand(rest, args);
  if (command == "list") return ListCommand(rest, args);
  if (command == "shared-devices") return SharedDevicesCommand(rest, args);
  return Usage(kUsage, "no such command: " + std::string(command));
}
