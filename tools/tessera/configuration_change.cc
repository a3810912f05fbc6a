/*
 * Splits a physical library into virtual ones, undoes such a split, and asks a serving tape engine
 * to reload. Split and unsplit share one pattern: open a configuration context, check the devices
 * in it, change them in the context, and save by closing it. A close refused because the stored
 * configuration changed starts the next attempt from a fresh load, so no check or number carries
 * over. The library's lock is taken before that loop and held until the function returns; a dry
 * run goes without it. After a save, the state of the last good copy and the engine's reload are
 * reported, and their two statuses merge into the exit status.
 */
#include "tools/tessera/configuration_change.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "config_api/configuration_limits.h"
#include "config_api/partcfg.h"
#include "config_api/result_codes.h"
#include "config_store/configuration_generation.h"
#include "config_store/device_info.h"
#include "hosts/tapeengine/engine_presence.h"
#include "platform/registry_last_good.h"
#include "platform/registry_store_check.h"
#include "tools/tessera/configuration_lock.h"
#include "tools/tessera/configuration_table.h"
#include "tools/tessera/device_listing.h"
#include "tools/tessera/slot_numbering.h"
#include "tools/tessera/split_checks.h"

namespace tessera::cli {
namespace {

// Saves refused because another command saved first, before giving up.
constexpr int kAttempts = 8;
// How long --apply waits for the engine's reload (real time).
constexpr int kReloadTimeoutMs = 60000;

int Refuse(Streams io, std::string_view command, const std::string& text) {
  // The view carries no terminating zero, so its length goes into the format; the returned status
  // lets a caller refuse in one statement.
  std::fprintf(io.err, "tessera %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               text.c_str());
  return kExitRefused;
}

// The command's own texts for what the configuration API returns.
std::string ResultText(std::uint32_t code) {
  switch (code) {
    // The split and unsplit loops catch this code from PARTCFGClose and try again, so the text
    // shows when another call returns it.
    case kErrorConfigurationChanged:
      return "the configuration was changed by another command meanwhile";
    case partcfg::kResultLimitReached:
      return "a limit of the virtual adapter or of the tape engine configuration is reached";
    case partcfg::kResultNoValidDevice:
      return "the tape engine configuration has no device";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return reg::RegistryStoreProblem(code);
    default: {
      // A text of 1200-1215 carries no number; the other texts end in theirs.
      const std::string text = partcfg::ErrorText(code);
      // A closing parenthesis is taken as the sign that the text already names its number;
      // otherwise the number is added, as in "(result 1203)".
      return text.ends_with(")") ? text : text + " (result " + std::to_string(code) + ")";
    }
  }
}

std::string VirtualLibraryLine(const TesseraDeviceInfo& v) {
  char line[96];
  // Five 32-bit numbers of ten digits and the 24 fixed characters make 74, so this head of the
  // line fits the buffer. The lists, whose length varies, are appended as strings below.
  std::snprintf(line, sizeof line, "  DEVICE%u at %u:%u:%u:%u: drives ", v.DeviceNumber, v.Board,
                v.Bus, v.ScsiId, v.Lun);
  // The count is capped at kMaxDrives, so a larger recorded count does not read further into the
  // array.
  const std::vector<std::uint16_t> drives(
      v.Drives, v.Drives + std::min<std::size_t>(v.NumberOfDrives, kMaxDrives));
  return line + partcfg::DriveListText(drives) + "; " + PhysicalSlotsText(VirtualLibrarySlots(v)) +
         "\n";
}

// As the wizard, a split needs more than one drive (the model's count).
// Where the cleaning slot lies is SlotsRefusal's, once the count is known.
std::optional<std::string> SplitPrecondition(const TesseraDeviceInfo& library) {
  // This is the model's count, not the configured NumberOfDrives, which SplitLibrary tests for
  // zero just before. The text already ends with "Nothing was saved.", so the caller adds nothing
  // to it.
  if (library.MaxDrives == 1) {
    return DeviceName(library) +
           " has only one drive: each virtual library needs a drive of its own, so a library "
           "needs at least two to be split. Nothing was saved.";
  }
  return std::nullopt;
}

// For a model the changer list does not know, where its counts come from.
std::string CountsOrigin(const TesseraDeviceInfo& library) {
  // Empty for a known model, so that callers can put the result in front of their report without a
  // test.
  if (library.NotInChangerList == 0) return "";
  return "The changer list does not know this model: slots counted from the library: " +
         std::to_string(library.NumberOfSlots) + ", drives: " + std::to_string(library.MaxDrives) +
         ".\n";
}

// Opens a context; 0, or the refusal's exit status.
int Open(Streams io, std::string_view command) {
  const std::uint32_t result = PARTCFGInitialize();
  // A configuration without a library still counts as opened: the callers' own checks on the
  // device list then refuse with a text about the device that was asked for.
  if (result == 0 || result == partcfg::kResultNoLibrary) return kExitOk;
  return Refuse(io, command, "the configuration could not be loaded: " + ResultText(result));
}

int Busy(Streams io, std::string_view command, std::uint16_t library) {
  return Refuse(io, command,
                "DEVICE" + std::to_string(library) +
                    " is busy: another tessera command is changing its configuration. Nothing "
                    "was changed; try again when it has finished.");
}

int GaveUp(Streams io, std::string_view command) {
  return Refuse(io, command,
                "other commands changed the configuration each time this one was about to save "
                "(" +
                    std::to_string(kAttempts) + " tries). Nothing was saved; try again.");
}

// After a save: a warning when the store's last good copy could not be
// refreshed, since a restore from it would then go back to an earlier
// configuration. kExitOk, or kExitSavedWithoutCopy.
int ReportLastGoodCopy(Streams io, std::string_view command) {
  // Starts at zero, and a query that fails itself gives no warning: the change is saved either
  // way.
  std::uint32_t error = 0;
  if (PARTCFGGetLastGoodCopyResult(&error) != 0 || error == 0) return kExitOk;
  const std::filesystem::path copy = reg::LastGoodCopyPath();
  std::fprintf(io.err,
               "tessera %.*s: warning: the change is saved, but the last good copy %s could not "
               "be refreshed: %s. It still holds an earlier configuration, which a restore from "
               "it would bring back; the next save refreshes it once the cause is gone.\n",
               static_cast<int>(command.size()), command.data(), copy.c_str(),
               reg::FileWriteProblem(error, copy).c_str());
  return kExitSavedWithoutCopy;
}

// Either status that is not kExitOk; a failure first.
int Worse(int a, int b) { return a == kExitRefused || b == kExitOk ? a : b; }

// When the saved change reaches the host. 0, or 1 when --apply could not
// have it presented (the configuration stays saved).
int ReportPresentation(bool apply, Streams io) {
  // Asked once, so that both branches below speak of the same state.
  const bool serving = tapeengine::TapeEngineServes();
  if (!apply) {
    std::fputs(serving ? "A tape engine serves this machine and still presents the previous "
                         "configuration; --apply (or SIGHUP to the tape engine) presents the "
                         "new one now, otherwise it comes at the engine's next start.\n"
                       : "The tape engine presents it at its next start.\n",
               io.out);
    return kExitOk;
  }
  // With no engine to ask, --apply is no failure: the change is stored and waits for the next
  // start. ReloadEngine refuses in the same situation, since a reload is all it was asked for.
  if (!serving) {
    std::fputs("No tape engine serves this machine; it presents the change at its next start.\n",
               io.out);
    return kExitOk;
  }
  tapeengine::ReloadReport report;
  std::string problem;
  // False means that no report came back, so `report` is not read on this path. The save stands,
  // hence the "not yet" in the text and the refused status.
  if (!tapeengine::RequestReload(kReloadTimeoutMs, &report, &problem)) {
    std::fprintf(io.err,
                 "The configuration is saved, but the tape engine does not present it yet: %s.\n",
                 problem.c_str());
    return kExitRefused;
  }
  // 1: the new configuration has no virtual library to present (after an
  // unsplit of the last split library, that is what it is).
  if (report.status == 1) {
    std::fprintf(io.out,
                 "The tape engine presents it now: it reloaded in %llu ms and serves no virtual "
                 "library.\n",
                 static_cast<unsigned long long>(report.duration_ms));
    return kExitOk;
  }
  // Zero and 1 are the two good outcomes; any other status is a configuration the engine turned
  // down, with its reason when it gave one.
  if (report.status != 0) {
    std::fprintf(io.err,
                 "The configuration is saved, but the tape engine cannot present it: %s (code "
                 "%u). It still serves the previous configuration; fix the cause and run the "
                 "command with --apply again (or send the tape engine SIGHUP).\n",
                 report.reason.empty() ? "see its output" : report.reason.c_str(), report.status);
    return kExitRefused;
  }
  std::fprintf(io.out,
               "The tape engine presents it now: it reloaded in %llu ms; the virtual changers it "
               "did not change answered throughout.\n",
               static_cast<unsigned long long>(report.duration_ms));
  return kExitOk;
}

}  // namespace

// Works on what is already stored: it opens no context and takes no library lock.
int ReloadEngine(Streams io) {
  if (!tapeengine::TapeEngineServes()) {
    std::fputs("tessera: reload: no tape engine serves this machine; start it (it presents the "
               "stored configuration when it starts)\n",
               io.err);
    return kExitRefused;
  }
  tapeengine::ReloadReport report;
  std::string problem;
  if (!tapeengine::RequestReload(kReloadTimeoutMs, &report, &problem)) {
    std::fprintf(io.err, "tessera: reload: %s\n", problem.c_str());
    return kExitRefused;
  }
  // Status 1, nothing virtual to serve, is a success here as well and gets its own words in the
  // last message.
  if (report.status != 0 && report.status != 1) {
    std::fprintf(io.err,
                 "tessera: reload: the tape engine cannot present the stored configuration: %s "
                 "(code %u); it still serves the previous one\n",
                 report.reason.empty() ? "see its output" : report.reason.c_str(), report.status);
    return kExitRefused;
  }
  // On status 0 the report's reason is printed as the outcome; on a refusal the same field says
  // what went wrong.
  std::fprintf(io.out, "The tape engine reloaded in %llu ms: %s.\n",
               static_cast<unsigned long long>(report.duration_ms),
               report.status == 1 ? "it serves no virtual library" : report.reason.c_str());
  return kExitOk;
}

int SplitLibrary(std::uint16_t library_number, const std::vector<PartRequest>& parts,
                 const std::vector<std::string_view>& part_texts, bool apply, bool dry_run,
                 Streams io) {
  // A dry run writes nothing, so it need not wait for another command.
  std::optional<LibraryConfigurationLock> lock;
  // The lock is declared outside the loop, so it covers the retries and also the engine's reload
  // at the end. A second command on the library is refused at once instead of waiting.
  if (!dry_run) {
    lock.emplace(library_number);
    if (!lock->TryAcquire()) return Busy(io, "split", library_number);
  }

  // Each pass loads, checks and plans from the beginning, because another command may have saved a
  // change to a different library, which this lock does not cover.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (const int refused = Open(io, "split"); refused != kExitOk) return refused;
    const std::vector<TesseraDeviceInfo> devices = AllDevices();
    // Must stay ahead of the indexing below: nothing else here compares library_number with the
    // size of the list.
    if (const std::optional<std::string> refusal = LibraryRefusal(devices, library_number)) {
      return Refuse(io, "split", *refusal + ". Nothing was saved.");
    }
    // Refers to the list read before the change; the library's state after it is read into `split`
    // further down.
    const TesseraDeviceInfo& library = devices[library_number];
    if (library.NumberOfDrives == 0) {
      return Refuse(
          io, "split",
          "DEVICE" + std::to_string(library_number) + " has no drives. Nothing was saved.");
    }
    if (const std::optional<std::string> refusal = SplitPrecondition(library)) {
      return Refuse(io, "split", *refusal);
    }
    // Starts as "not answered", so the parts are checked against a confirmed slot count only when
    // the call says so.
    std::uint32_t answered = 0;
    PARTCFGGetSlotCountAnswered(library_number, &answered);
    if (const std::optional<std::string> refusal =
            PartsRefusal(devices, library, answered != 0, parts, part_texts)) {
      return Refuse(io, "split", *refusal + ". Nothing was saved.");
    }

    // Refusals return without closing the context, so nothing is saved.
    const std::vector<std::uint16_t> slot_counts = RequestedSlotCounts(library, parts);
    // Device numbers in the order of the parts. On a machine with DEVICE0 to DEVICE9, splitting
    // DEVICE3 into two parts makes 10 and 11.
    std::vector<std::uint16_t> made;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      TesseraDeviceInfo request{};
      request.NumberOfDrives = static_cast<std::uint16_t>(parts[i].drives.size());
      std::copy(parts[i].drives.begin(), parts[i].drives.end(), request.Drives);
      request.NumberOfSlots = slot_counts[i];
      // The call works on the open context and puts the new library's number into `request`, where
      // the tag rule and `made` pick it up. If a later part fails, the earlier ones vanish with
      // the unclosed context.
      const std::uint32_t result = PARTCFGCreateVirtualLibrary(library_number, &request);
      if (result != 0) {
        return Refuse(io, "split",
                      "--part " + std::string(part_texts[i]) + ": " + ResultText(result) +
                          ". Nothing was saved.");
      }
      if (!parts[i].tags.empty()) {
        PartcfgVolumeTagRule rule{};
        // string::copy writes no terminator; the zeroed rule and the one byte held back provide
        // it.
        parts[i].tags.copy(rule.Text, sizeof rule.Text - 1);
        if (const std::uint32_t set = PARTCFGSetVolumeTagRule(request.DeviceNumber, &rule);
            set != 0) {
          return Refuse(io, "split",
                        "--tags " + parts[i].tags + ": " + ResultText(set) + ". Nothing was saved.");
        }
      }
      made.push_back(request.DeviceNumber);
    }
    TesseraDeviceInfo split{};
    // Read back after the last part: a state other than virtualized means that the parts leave
    // something of the library over, and the plan is dropped.
    PARTCFGGetDeviceInfo(library_number, &split);
    if (split.VirtualState != kVirtualStateVirtualized) {
      return Refuse(io, "split", "the parts do not split the whole library. Nothing was saved.");
    }
    std::string report;
    // Composed while the context is still open; the dry run and the real split print the same
    // lines.
    for (const std::uint16_t n : made) {
      TesseraDeviceInfo v{};
      PARTCFGGetDeviceInfo(n, &v);
      report += VirtualLibraryLine(v);
    }
    // Comes after every check and creation, so a dry run refuses what the real split would refuse
    // up to the save. Without the lock the plan is a snapshot, and a later split may get other
    // numbers.
    if (dry_run) {
      // The context is left unclosed: nothing reaches the registry.
      std::fprintf(io.out,
                   "%sDry run: %s would be split into %zu virtual libraries:\n%s"
                   "Nothing was saved.\n",
                   CountsOrigin(library).c_str(), DeviceName(split).c_str(), made.size(),
                   report.c_str());
      return kExitOk;
    }
    const std::uint32_t saved = PARTCFGClose();
    // Another command saved since this pass loaded. `made` and `report` belong to the pass, so the
    // next one starts with both empty.
    if (saved == kErrorConfigurationChanged) continue;
    if (saved != 0) {
      return Refuse(
          io, "split",
          "the configuration could not be saved: " + ResultText(saved) + ". It is as it was.");
    }
    std::fprintf(io.out, "%s%s is split into %zu virtual libraries:\n%s",
                 CountsOrigin(library).c_str(), DeviceName(split).c_str(), made.size(),
                 report.c_str());
    const int copy = ReportLastGoodCopy(io, "split");
    // A failed presentation (1) outranks a stale copy (3); when the presentation is fine (0), the
    // 3 is returned.
    return Worse(ReportPresentation(apply, io), copy);
  }
  // Reached when every attempt ended in a refused save; all other paths return from inside the
  // loop.
  return GaveUp(io, "split");
}

int UnsplitLibrary(std::uint16_t device_number, bool apply, Streams io) {
  // Which library: the one named, or the one of the virtual library named.
  if (const int refused = Open(io, "unsplit"); refused != kExitOk) return refused;
  // Read without the lock, because the lock is named after the library and a virtual library's
  // parent is known only from this list.
  std::vector<TesseraDeviceInfo> devices = AllDevices();
  if (device_number >= devices.size()) {
    return Refuse(io, "unsplit",
                  "there is no DEVICE" + std::to_string(device_number) + "; the tape engine has " +
                      std::to_string(devices.size()) + " devices (see 'tessera devices')");
  }
  // After DEVICE3 was split into DEVICE10 and DEVICE11, naming 3, 10 or 11 gives 3, so all three
  // contend for the same lock.
  const std::uint16_t library_number = devices[device_number].VirtualState == kVirtualStateVirtual
                                           ? devices[device_number].ParentDeviceNumber
                                           : device_number;
  LibraryConfigurationLock lock(library_number);
  if (!lock.TryAcquire()) return Busy(io, "unsplit", library_number);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Loaded again under the lock: the first load only found the library.
    if (const int refused = Open(io, "unsplit"); refused != kExitOk) return refused;
    devices = AllDevices();
    std::optional<std::uint16_t> first_virtual;
    unsigned count = 0;
    // The whole list is searched: unused numbers and other libraries' devices may lie between, so
    // the virtual libraries' positions are not assumed.
    for (const TesseraDeviceInfo& entry : devices) {
      if (entry.VirtualState == kVirtualStateVirtual &&
          entry.ParentDeviceNumber == library_number) {
        if (!first_virtual) first_virtual = entry.DeviceNumber;
        ++count;
      }
    }
    // The size is tested again because the list was reloaded and may be shorter than the one that
    // gave the number. The name below falls back to the bare number for the same reason.
    if (!first_virtual || library_number >= devices.size()) {
      const std::string name = library_number < devices.size()
                                   ? DeviceName(devices[library_number])
                                   : "DEVICE" + std::to_string(library_number);
      if (library_number < devices.size() &&
          devices[library_number].VirtualState == kVirtualStateVirtualized) {
        return Refuse(io, "unsplit",
                      name +
                          " is recorded as split but has no virtual libraries; 'tessera "
                          "uninstall' gives every split library its section back.");
      }
      return Refuse(io, "unsplit", name + " is not split: it has no virtual libraries.");
    }
    // One call undoes the whole split: given DEVICE10, it removes DEVICE11 as well. `count` was
    // taken beforehand for the message.
    PARTCFGDeleteVirtualLibrary(*first_virtual);
    TesseraDeviceInfo library{};
    // Read before the close, while the context is open, so the message can name the library.
    PARTCFGGetDeviceInfo(library_number, &library);
    const std::uint32_t saved = PARTCFGClose();
    // The next pass looks for the virtual libraries again, since their numbers may differ in what
    // is now stored.
    if (saved == kErrorConfigurationChanged) continue;
    if (saved != 0) {
      return Refuse(
          io, "unsplit",
          "the configuration could not be saved: " + ResultText(saved) + ". It is as it was.");
    }
    std::fprintf(io.out, "Deleted %u virtual libraries; %s is an ordinary library again.\n", count,
                 DeviceName(library).c_str());
    const int copy = ReportLastGoodCopy(io, "unsplit");
    return Worse(ReportPresentation(apply, io), copy);
  }
  return GaveUp(io, "unsplit");
}

}  // namespace tessera::cli
