#include "tools/tessera/commands.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config_api/partcfg.h"
#include "config_api/result_codes.h"
#include "config_store/device_info.h"
#include "platform/machine.h"
#include "platform/machine_check.h"
#include "platform/registry.h"
#include "platform/win32_error.h"
#include "tools/common/slow_wait_notice.h"
#include "tools/tessera/arguments.h"
#include "tools/tessera/device_listing.h"
#include "tools/tessera/store_commands.h"

namespace tessera::cli {
namespace {

constexpr std::uint32_t kNoLibraryConfigured = partcfg::kResultNoLibrary;

// The wizard's texts for the checks it makes before a split and at Finish.
constexpr char kTextOneDrive[] =
    "You must have atleast two drives to configure this library as Virtual Library.";
constexpr char kTextCleaningSlotNotLast[] =
    "The selected library does not have the last slot as cleaning slot .To configure this "
    "library as Virtual Library, the cleaning slot must be the last slot. ";
constexpr char kTextNotFullyConfigured[] =
    "The selected Library is not fully configured as Virtual Library.";

int Refuse(Streams io, std::string_view command, const std::string& text) {
  std::fprintf(io.err, "tessera %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               text.c_str());
  return kExitRefused;
}

int Usage(Streams io, std::string_view command, const std::string& problem) {
  std::fprintf(io.err, "tessera %.*s: %s\nRun 'tessera %.*s --help' for the usage.\n",
               static_cast<int>(command.size()), command.data(), problem.c_str(),
               static_cast<int>(command.size()), command.data());
  return kExitUsage;
}

// The configuration API's own results in its texts; a Win32 error it passed
// through in words, with its number.
std::string ResultInWords(std::uint32_t code) {
  const bool own = code >= partcfg::kResultAdapterUid && code <= partcfg::kResultOtherLibrarySplit;
  if (!own && !platform::Win32ErrorText(code).empty()) return platform::DescribeWin32Error(code);
  return partcfg::ErrorText(code);
}

int RefuseCode(Streams io, std::string_view command, std::uint32_t code,
               const std::string& context = "") {
  return Refuse(io, command, context + ResultInWords(code));
}

bool MachineReady(Streams io, std::string_view command, platform::MachineUse use) {
  std::string problem;
  if (platform::CheckMachineRoot(use, &problem)) return true;
  Refuse(io, command, problem);
  return false;
}

// A read-only command on a machine without a registry makes none.
bool RegistryPresent(Streams io, std::string_view command) {
  std::error_code ec;
  if (std::filesystem::exists(platform::RegistryPathName(), ec)) return true;
  Refuse(io, command,
         "nothing is configured on this machine: " + platform::RegistryPathName().string() +
             " does not exist");
  return false;
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// "5" or "DEVICE5".
std::optional<std::uint16_t> DeviceNumberArgument(std::string_view text) {
  if (text.starts_with("DEVICE") || text.starts_with("device")) text.remove_prefix(6);
  const std::optional<std::uint32_t> n = ParseNumber(text, 0xFFFF);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// Opens the configuration API's context. 0, or the refusal's exit status.
int OpenContext(Streams io, std::string_view command, bool library_needed) {
  if (const int refused = RefuseUnusableStore(io, command); refused != kExitOk) return refused;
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

std::string VirtualLibraryLine(const TesseraDeviceInfo& v) {
  std::string drives;
  for (std::uint16_t k = 0; k < v.NumberOfDrives && k < kMaxDrives; ++k) {
    if (k != 0) drives += ',';
    drives += std::to_string(v.Drives[k]);
  }
  char line[160];
  std::snprintf(line, sizeof line, "  DEVICE%u at %u:%u:%u:%u: drives %s, %u slots [%u-%u]",
                v.DeviceNumber, v.Board, v.Bus, v.ScsiId, v.Lun, drives.c_str(), v.NumberOfSlots,
                v.StartingSlotNo, v.EndingSlotNo);
  std::string text = line;
  if (v.CleaningTapeSlot != kNoCleaningSlot) {
    text += ", cleaning slot " + std::to_string(v.CleaningTapeSlot);
  }
  return text + "\n";
}

// The wizard lets a library be split only when it has more than one drive
// and its cleaning slot, if any, is its last slot.
std::optional<std::string> SplitPrecondition(const TesseraDeviceInfo& library) {
  if (library.Type != kTypeTapeLibrary && library.Type != kTypeFlaggedTapeLibrary) {
    return std::nullopt;  // refused by the creation with its own result
  }
  if (library.MaxDrives == 1) return std::string(kTextOneDrive);
  const std::uint32_t slots_with_cleaning = library.CleaningTapeSlot + 1u;
  if (library.CleaningTapeSlot != kNoCleaningSlot && library.MapSlots != slots_with_cleaning &&
      library.NumberOfSlots != slots_with_cleaning) {
    return std::string(kTextCleaningSlotNotLast);
  }
  return std::nullopt;
}

}  // namespace

int Devices(const DevicesOptions& options, Streams io) {
  if (!MachineReady(io, "devices", platform::MachineUse::kRead)) return kExitRefused;
  if (!RegistryPresent(io, "devices")) return kExitRefused;
  const bool json = options.json;
  if (const int refused = OpenContext(io, "devices", false); refused != kExitOk) return refused;
  const std::vector<TesseraDeviceInfo> devices = AllDevices();
  PARTCFGClose();  // nothing changed: saves nothing
  const std::string text = json ? FormatDeviceJson(devices) : FormatDeviceTable(devices);
  std::fputs(text.c_str(), io.out);
  return kExitOk;
}

int Split(const SplitOptions& options, Streams io) {
  const std::optional<std::uint16_t> library_number = DeviceNumberArgument(options.library);
  if (!library_number) {
    return Usage(io, "split", "LIBRARY must be a device number, not " + Quoted(options.library));
  }
  if (options.parts.empty()) return Usage(io, "split", "at least one --part is needed");
  const std::vector<std::string>& part_texts = options.parts;
  std::vector<PartRequest> parts;
  for (const std::string& text : part_texts) {
    std::string problem;
    std::optional<PartRequest> part = ParsePart(text, &problem);
    if (!part) return Usage(io, "split", "--part " + Quoted(text) + ": " + problem);
    parts.push_back(*part);
  }

  if (!MachineReady(io, "split", platform::MachineUse::kWrite)) return kExitRefused;
  if (const int refused = OpenContext(io, "split", true); refused != kExitOk) return refused;
  TesseraDeviceInfo library{};
  if (const std::uint32_t result = PARTCFGGetDeviceInfo(*library_number, &library); result != 0) {
    return RefuseCode(io, "split", result);
  }
  if (const std::optional<std::string> refusal = SplitPrecondition(library)) {
    return Refuse(io, "split", *refusal);
  }

  // Refusals return without closing the context, so nothing is saved.
  std::vector<std::uint16_t> made;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    TesseraDeviceInfo request{};
    request.NumberOfDrives = static_cast<std::uint16_t>(parts[i].drives.size());
    std::copy(parts[i].drives.begin(), parts[i].drives.end(), request.Drives);
    request.NumberOfSlots = parts[i].slots;
    const std::uint32_t result = PARTCFGCreateVirtualLibrary(*library_number, &request);
    if (result != 0) {
      RefuseCode(io, "split", result, "--part " + std::string(part_texts[i]) + ": ");
      std::fputs("Nothing was saved.\n", io.err);
      return kExitRefused;
    }
    made.push_back(request.DeviceNumber);
  }
  PARTCFGGetDeviceInfo(*library_number, &library);
  if (library.VirtualState != kVirtualStateVirtualized) {
    Refuse(io, "split", kTextNotFullyConfigured);
    std::fprintf(io.err,
                 "The parts leave %u drives and %u slots of %s unassigned. Nothing was "
                 "saved.\n",
                 library.NumberOfDrives, library.NumberOfSlots, DeviceName(library).c_str());
    return kExitRefused;
  }
  std::string report;
  for (const std::uint16_t n : made) {
    TesseraDeviceInfo v{};
    PARTCFGGetDeviceInfo(n, &v);
    report += VirtualLibraryLine(v);
  }
  if (const std::uint32_t saved = PARTCFGClose(); saved != 0) {
    return RefuseCode(io, "split", saved, "the configuration could not be saved: ");
  }
  std::fprintf(io.out, "%s is split into %zu virtual libraries:\n%s", DeviceName(library).c_str(),
               made.size(), report.c_str());
  std::fputs("The tape engine presents them at its next start.\n", io.out);
  return kExitOk;
}

int Unsplit(const UnsplitOptions& options, Streams io) {
  const std::optional<std::uint16_t> number = DeviceNumberArgument(options.device);
  if (!number)
    return Usage(io, "unsplit", "DEVICE must be a device number, not " + Quoted(options.device));
  if (!MachineReady(io, "unsplit", platform::MachineUse::kWrite)) return kExitRefused;
  if (const int refused = OpenContext(io, "unsplit", false); refused != kExitOk) return refused;
  TesseraDeviceInfo device{};
  if (const std::uint32_t result = PARTCFGGetDeviceInfo(*number, &device); result != 0) {
    return RefuseCode(io, "unsplit", result);
  }
  // The library itself, or the library of the virtual library named.
  const std::uint16_t library_number =
      device.VirtualState == kVirtualStateVirtual ? device.ParentDeviceNumber : *number;
  std::optional<std::uint16_t> first_virtual;
  unsigned count = 0;
  for (const TesseraDeviceInfo& entry : AllDevices()) {
    if (entry.VirtualState == kVirtualStateVirtual && entry.ParentDeviceNumber == library_number) {
      if (!first_virtual) first_virtual = entry.DeviceNumber;
      ++count;
    }
  }
  if (!first_virtual) {
    Refuse(io, "unsplit", partcfg::ErrorText(partcfg::kResultDeviceNotFound));
    std::fprintf(io.err, "%s has no virtual libraries.\n", DeviceName(device).c_str());
    return kExitRefused;
  }
  PARTCFGDeleteVirtualLibrary(*first_virtual);
  TesseraDeviceInfo library{};
  PARTCFGGetDeviceInfo(library_number, &library);
  if (const std::uint32_t saved = PARTCFGClose(); saved != 0) {
    return RefuseCode(io, "unsplit", saved, "the configuration could not be saved: ");
  }
  std::fprintf(io.out, "Deleted %u virtual libraries; %s is an ordinary library again.\n", count,
               DeviceName(library).c_str());
  std::fputs("The tape engine presents the change at its next start.\n", io.out);
  return kExitOk;
}

int Check(const CheckOptions& options, Streams io) {
  if (!MachineReady(io, "check", platform::MachineUse::kRead)) return kExitRefused;
  if (!RegistryPresent(io, "check")) return kExitRefused;
  if (const int refused = OpenContext(io, "check", false); refused != kExitOk) return refused;
  const bool complete = PARTCFGCheckForIncompleteConfiguration() == 1;
  const std::vector<TesseraDeviceInfo> devices = AllDevices();
  PARTCFGClose();  // nothing changed: saves nothing
  std::vector<const TesseraDeviceInfo*> partly;
  for (const TesseraDeviceInfo& library : devices) {
    if (complete || library.VirtualState != kVirtualStateOrdinary) continue;
    bool has_virtual = false;
    for (const TesseraDeviceInfo& v : devices) {
      has_virtual |=
          v.VirtualState == kVirtualStateVirtual && v.ParentDeviceNumber == library.DeviceNumber;
    }
    if (has_virtual) partly.push_back(&library);
  }
  if (options.json) {
    nlohmann::ordered_json report = {{"complete", partly.empty()},
                                     {"partly_split", nlohmann::ordered_json::array()}};
    for (const TesseraDeviceInfo* library : partly) {
      report["partly_split"].push_back(
          {{"number", library->DeviceNumber}, {"description", Description(*library)}});
    }
    std::fprintf(io.out, "%s\n", report.dump().c_str());
  } else if (partly.empty()) {
    std::fputs("Every split library is completely split.\n", io.out);
  } else {
    for (const TesseraDeviceInfo* library : partly) {
      std::fprintf(io.out, "%s is only partly split: %s\n", DeviceName(*library).c_str(),
                   kTextNotFullyConfigured);
    }
  }
  return partly.empty() ? kExitOk : kExitRefused;
}

int Uninstall(Streams io) {
  if (!MachineReady(io, "uninstall", platform::MachineUse::kWrite)) return kExitRefused;
  if (const int refused = RefuseUnusableStore(io, "uninstall"); refused != kExitOk) return refused;
  std::uint32_t service_was_there = 0;
  {
    tools::SlowWaitNotice notice("tessera uninstall", "the driver service to stop");
    service_was_there = PARTCFGUninstall();
  }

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

namespace {

// Where the libraries read their trace switch and the log folder.
constexpr std::string_view kTraceLevelKey = "SOFTWARE\\Quarrix\\Stellan\\Base\\TapeEngine\\DEBUG";
constexpr std::string_view kTracePathKey = "SOFTWARE\\Quarrix\\Stellan\\Base\\Path";
constexpr DWORD kTraceOnLevel = 2;

}  // namespace

int Trace(const TraceOptions& options, Streams io) {
  const bool show = options.action == TraceOptions::Action::kShow;
  if (!MachineReady(io, "trace", show ? platform::MachineUse::kRead : platform::MachineUse::kWrite))
    return kExitRefused;
  if (show) {
    DWORD level = 0;
    std::string directory;
    std::error_code ec;
    if (std::filesystem::exists(platform::RegistryPathName(), ec)) {
      reg::RegKey key;
      if (reg::OpenKey(reg::RegKey::LocalMachine(), kTraceLevelKey, &key) == ERROR_SUCCESS) {
        reg::QueryDword(key, "LEVEL", &level);
      }
      reg::RegKey path;
      if (reg::OpenKey(reg::RegKey::LocalMachine(), kTracePathKey, &path) == ERROR_SUCCESS) {
        reg::QueryString(path, "LOG", &directory);
      }
    }
    const bool on = (level & 0xFFFF) >= kTraceOnLevel;
    const std::string shown =
        directory.empty() ? (platform::MachineRootName() / "c").string() + " (the drive root)"
                          : directory;
    if (options.json) {
      nlohmann::ordered_json report = {{"on", on}, {"level", level}, {"directory", directory}};
      std::fprintf(io.out, "%s\n", report.dump().c_str());
    } else {
      std::fprintf(io.out, "tracing is %s (level %u)\nlog folder: %s\n", on ? "on" : "off",
                   static_cast<unsigned>(level), shown.c_str());
      std::fputs(
          "files: TESSERA.LOG (configuration and emulation), PORTLINK.LOG (port "
          "driver); each message is also echoed to standard error\n",
          io.out);
    }
    return kExitOk;
  }
  const bool on = options.action == TraceOptions::Action::kOn;
  reg::RegKey key;
  DWORD rc = reg::CreateKey(reg::RegKey::LocalMachine(), kTraceLevelKey, &key);
  if (rc == ERROR_SUCCESS) rc = reg::SetDword(key, "LEVEL", on ? kTraceOnLevel : 0);
  if (rc == ERROR_SUCCESS && on && options.directory) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(*options.directory, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      return Refuse(io, "trace", "the log folder " + *options.directory + " is not a folder");
    }
    reg::RegKey path;
    rc = reg::CreateKey(reg::RegKey::LocalMachine(), kTracePathKey, &path);
    if (rc == ERROR_SUCCESS) rc = reg::SetString(path, "LOG", dir.string());
  }
  if (rc != ERROR_SUCCESS) {
    return Refuse(io, "trace",
                  "the trace switch could not be written: " + platform::DescribeWin32Error(rc));
  }
  std::fprintf(io.out, "tracing is %s; programs started from now on %s\n", on ? "on" : "off",
               on ? "write their trace log" : "write none");
  return kExitOk;
}

}  // namespace tessera::cli
