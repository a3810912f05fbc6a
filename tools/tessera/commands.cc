#include "tools/tessera/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/slow_wait_notice.h"
#include "config_api/partcfg.h"
#include "config_api/result_codes.h"
#include "config_store/device_info.h"
#include "config_store/trace_log.h"
#include "config_store/volume_tag_rule.h"
#include "platform/machine.h"
#include "platform/machine_check.h"
#include "platform/registry.h"
#include "platform/registry_store_check.h"
#include "platform/win32_error.h"
#include "tools/tessera/arguments.h"
#include "tools/tessera/configuration_change.h"
#include "tools/tessera/configuration_table.h"
#include "tools/tessera/device_listing.h"
#include "tools/tessera/store_commands.h"

namespace tessera::cli {
namespace {

constexpr std::uint32_t kNoLibraryConfigured = partcfg::kResultNoLibrary;

// The wizard's texts for the checks it makes before a split and at Finish.
constexpr char kTextNotFullyConfigured[] =
    "The selected Library is not fully configured as Virtual Library.";

// Returns the exit status so that a caller can print and leave in one statement. The command name
// is a string_view, which need not end in a null character, hence the explicit length in the
// format.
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
  // Codes inside the API's own range get its text even if Win32 has a text for the same number. A
  // code outside the range for which Win32 has no text also falls back to the API's text.
  const bool own = code >= partcfg::kResultAdapterUid && code <= partcfg::kResultOtherLibrarySplit;
  if (!own && !platform::Win32ErrorText(code).empty()) return platform::DescribeWin32Error(code);
  return partcfg::ErrorText(code);
}

// The context is put directly in front of the result's text, so it has to bring its own colon and
// space.
int RefuseCode(Streams io, std::string_view command, std::uint32_t code,
               const std::string& context = "") {
  return Refuse(io, command, context + ResultInWords(code));
}

// To be called before the configuration API is opened. When it returns false the reason has
// already been printed, and the caller only returns kExitRefused.
bool MachineReady(Streams io, std::string_view command, platform::MachineUse use) {
  std::string problem;
  if (!platform::CheckMachineRoot(use, &problem)) {
    Refuse(io, command, problem);
    return false;
  }
  // A store that is there must be usable before anything reads or writes it;
  // a missing one is left missing, so that a command that only reads makes none.
  if (reg::CheckRegistryStoreIfPresent() == ERROR_SUCCESS) return true;
  return RefuseUnusableStore(io, command) == kExitOk;  // says why
}

// A read-only command on a machine without a registry makes none.
bool RegistryPresent(Streams io, std::string_view command) {
  // With an error_code, exists() does not throw: a path that cannot be examined counts as absent
  // and ends in the refusal below.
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
  // Both prefixes are six characters long. "DEVICE5" and "5" give 5; "DEVICE" alone leaves an
  // empty text, which ParseNumber refuses, as it does "Device5" and 65536.
  if (text.starts_with("DEVICE") || text.starts_with("device")) text.remove_prefix(6);
  const std::optional<std::uint32_t> n = ParseNumber(text, 0xFFFF);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// Opens the configuration API's context. 0, or the refusal's exit status.
int OpenContext(Streams io, std::string_view command, bool library_needed) {
  const std::uint32_t result = PARTCFGInitialize();
  // A missing library passes when the caller does not need one. The extra sentence below therefore
  // appears only for callers that do.
  if (result == 0 || (result == kNoLibraryConfigured && !library_needed)) return kExitOk;
  RefuseCode(io, command, result);
  if (result == kNoLibraryConfigured) {
    std::fputs("No tape library with drives is configured.\n", io.err);
  }
  return kExitRefused;
}

}  // namespace

int Devices(const DevicesOptions& options, Streams io) {
  if (!MachineReady(io, "devices", platform::MachineUse::kRead)) return kExitRefused;
  const bool json = options.json;
  std::error_code ec;
  std::vector<TesseraDeviceInfo> devices;
  // A machine without a store or without device sections has an empty list,
  // not a failure; reading it creates nothing.
  if (std::filesystem::exists(platform::RegistryPathName(), ec)) {
    const std::uint32_t opened = PARTCFGInitialize();
    if (opened != 0 && opened != kNoLibraryConfigured && opened != partcfg::kResultNoValidDevice) {
      return RefuseCode(io, "devices", opened);
    }
    if (opened != partcfg::kResultNoValidDevice) devices = AllDevices();
  }
  const VolumeTagRuleMap rules = VolumeTagRules(devices);
  PARTCFGClose();  // nothing changed: saves nothing
  const std::string text =
      json ? FormatDeviceJson(devices, rules) : FormatDeviceTable(devices, rules);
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
    if (parts.size() < options.tags.size()) part->tags = options.tags[parts.size()];
    if (!part->tags.empty() && !ValidVolumeTagRule(part->tags, &problem)) {
      return Usage(io, "split", "--tags " + Quoted(part->tags) + ": " + problem);
    }
    parts.push_back(*part);
  }

  if (!MachineReady(io, "split", platform::MachineUse::kWrite)) return kExitRefused;
  const std::vector<std::string_view> texts(part_texts.begin(), part_texts.end());
  return SplitLibrary(*library_number, parts, texts, options.apply, options.dry_run, io);
}

int Unsplit(const UnsplitOptions& options, Streams io) {
  const std::optional<std::uint16_t> number = DeviceNumberArgument(options.device);
  if (!number)
    return Usage(io, "unsplit", "DEVICE must be a device number, not " + Quoted(options.device));
  if (!MachineReady(io, "unsplit", platform::MachineUse::kWrite)) return kExitRefused;
  return UnsplitLibrary(*number, options.apply, io);
}

int Reload(Streams io) {
  if (!MachineReady(io, "reload", platform::MachineUse::kRead)) return kExitRefused;
  return ReloadEngine(io);
}

int Check(const CheckOptions& options, Streams io) {
  if (!MachineReady(io, "check", platform::MachineUse::kRead)) return kExitRefused;
  if (!RegistryPresent(io, "check")) return kExitRefused;
  if (const int refused = OpenContext(io, "check", false); refused != kExitOk) return refused;
  const bool complete = PARTCFGCheckForIncompleteConfiguration() == 1;
  const std::vector<TesseraDeviceInfo> devices = AllDevices();
  // Stored records the load could not lay over their sections: the tape
  // engine does not serve them either.
  std::vector<std::string> unservable;
  char text[512];
  for (std::uint32_t i = 0; i < 1024 && PARTCFGGetUnservableVirtualLibrary(i, text, sizeof text) == 0;
       ++i) {
    unservable.emplace_back(text);
  }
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
  const bool sound = partly.empty() && unservable.empty();
  if (options.json) {
    nlohmann::ordered_json report = {{"complete", sound},
                                     {"partly_split", nlohmann::ordered_json::array()},
                                     {"unservable", unservable}};
    for (const TesseraDeviceInfo* library : partly) {
      report["partly_split"].push_back(
          {{"number", library->DeviceNumber}, {"description", Description(*library)}});
    }
    std::fprintf(io.out, "%s\n", report.dump().c_str());
  } else if (sound) {
    std::fputs("Every split library is completely split.\n", io.out);
  } else {
    for (const TesseraDeviceInfo* library : partly) {
      std::fprintf(io.out, "%s is only partly split: %s\n", DeviceName(*library).c_str(),
                   kTextNotFullyConfigured);
    }
    for (const std::string& problem : unservable) std::fprintf(io.out, "%s\n", problem.c_str());
    if (!unservable.empty()) std::fputs("The tape engine does not serve those.\n", io.out);
  }
  return sound ? kExitOk : kExitRefused;
}

int Uninstall(Streams io) {
  if (!MachineReady(io, "uninstall", platform::MachineUse::kWrite)) return kExitRefused;
  std::uint32_t service_was_there = 0;
  {
    // The block ends the notice's lifetime as soon as the removal returns, before the results are
    // printed.
    tools::SlowWaitNotice notice("tessera uninstall", "the driver service to stop");
    service_was_there = PARTCFGUninstall();
  }

  // The removal reports its failures only to the trace; look for what is
  // left.
  const std::uint32_t opened = PARTCFGInitialize();
  if (opened == 0 || opened == kNoLibraryConfigured) {
    // The first device that is not ordinary, whether virtual or virtualized, proves that something
    // was left, and it is named in the refusal.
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
// Both the value that "on" writes and the lowest level that "show" calls on, so the two agree.
// "off" writes 0.
constexpr DWORD kTraceOnLevel = 2;

// Whether a file can be made in `dir` (and is removed again): a folder may
// be one (of /proc, read-only, another user's) where no log can be written.
bool CanMakeFilesIn(const std::filesystem::path& dir, std::string* problem) {
  const std::filesystem::path probe = dir / (".tessera-trace-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *problem = std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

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
  // The folder is judged before anything is written.
  std::filesystem::path dir;
  if (on && options.directory) {
    std::error_code ec;
    dir = std::filesystem::absolute(*options.directory, ec).lexically_normal();
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      return Refuse(io, "trace", "the log folder " + *options.directory + " is not a folder");
    }
    if (dir.string().size() + 1 + kLongestTraceLogName > kMaxTraceLogPathChars) {
      return Refuse(io, "trace",
                    "the log folder " + dir.string() + " is too long: the log files' paths may " +
                        "have at most " + std::to_string(kMaxTraceLogPathChars) +
                        " characters, so the folder at most " +
                        std::to_string(kMaxTraceLogPathChars - 1 - kLongestTraceLogName));
    }
    if (std::string problem; !CanMakeFilesIn(dir, &problem)) {
      return Refuse(io, "trace",
                    "the log folder " + dir.string() + " cannot hold the log files: " + problem);
    }
  }
  reg::Transaction transaction;
  DWORD rc = transaction.status();
  reg::RegKey key;
  if (rc == ERROR_SUCCESS) rc = reg::CreateKey(reg::RegKey::LocalMachine(), kTraceLevelKey, &key);
  if (rc == ERROR_SUCCESS) rc = reg::SetDword(key, "LEVEL", on ? kTraceOnLevel : 0);
  if (rc == ERROR_SUCCESS && !dir.empty()) {
    reg::RegKey path;
    rc = reg::CreateKey(reg::RegKey::LocalMachine(), kTracePathKey, &path);
    if (rc == ERROR_SUCCESS) rc = reg::SetString(path, "LOG", dir.string());
  }
  if (rc == ERROR_SUCCESS) rc = transaction.Commit();
  if (rc != ERROR_SUCCESS) {
    return Refuse(io, "trace",
                  "the trace switch could not be written: " + platform::DescribeWin32Error(rc));
  }
  std::fprintf(io.out, "tracing is %s; programs started from now on %s\n", on ? "on" : "off",
               on ? "write their trace log" : "write none");
  return kExitOk;
}

}  // namespace tessera::cli
