/*
 * Answers the `store` subcommand: RunStore handles help, then hands the words after the command
 * name to RunStoreCheck or RunStoreRestore. Both inspect the store through the reg functions and
 * turn result codes into sentences and an exit status. StoreUsage and StoreRefuse print to `err`
 * and return the status their caller passes on. Restore makes its own refusals first and calls
 * RestoreStoreFrom only when none applies. Nothing is remembered between calls.
 */
#include "tools/tessera/store_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/registry_last_good.h"
#include "platform/registry_store_check.h"
#include "platform/win32_error.h"

namespace tessera::cli {
namespace {

// Printed with fputs, not as a format, so a percent sign here needs no doubling.
constexpr char kStoreHelp[] =
    "Usage: tessera store check\n"
    "       tessera store restore FILE [--force]\n"
    "\n"
    "The machine's registry store (TESSERA_MACHINE/registry.db) holds the tape engine's\n"
    "device sections and the virtual library configuration. Every program checks it when\n"
    "it opens it and stops with an error naming the file when it is damaged; nothing is\n"
    "then written to it. Every configuration save keeps a checked copy of the whole store\n"
    "beside it, registry.db.last-good.\n"
    "\n"
    "  check           check the store as every program does when it opens it (SQLite's\n"
    "                  integrity check, the store's layout and the seal over its keys\n"
    "                  and values), say what was found, and show the last good copy;\n"
    "                  exit status 1 when\n"
    "                  the store is damaged or cannot be read\n"
    "  restore FILE    put the saved copy FILE (e.g. registry.db.last-good) in the\n"
    "                  store's place. FILE is checked first; a damaged copy changes\n"
    "                  nothing. The replaced store is kept as registry.db.damaged-TIME.\n"
    "                  An intact store is replaced only with --force. The copy's\n"
    "                  volatile keys (the device map of the processes of its time)\n"
    "                  are not restored; those of the processes running now are kept\n"
    "                  when the replaced store is intact. The tape engine presents\n"
    "                  the restored configuration at its next start.\n";

int StoreUsage(Streams io, const std::string& problem) {
  std::fprintf(io.err, "tessera store: %s\nTry 'tessera store --help'.\n", problem.c_str());
  return kExitUsage;
}

// `command` is a view and need not end in a null byte, so its length goes along as the precision
// of %.*s.
int StoreRefuse(Streams io, std::string_view command, const std::string& text) {
  std::fprintf(io.err, "tessera store %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               text.c_str());
  return kExitRefused;
}

// Empty when the file cannot be looked up. The time is in UTC, so it does not depend on the
// caller's time zone; with a four-digit year it takes 23 characters and the terminator, well
// within the buffer.
std::string ModificationTime(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  std::tm utc{};
  gmtime_r(&st.st_mtime, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// SQLite's findings, one line each, indented.
void PrintProblems(Streams io, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    std::size_t start = 0;
    // One finding may hold several lines. For "a\nb" the first pass prints "a" and moves start to
    // 2; the second finds no newline, takes end as 3, prints "b" and leaves start at 4, which ends
    // the loop. A trailing newline adds no blank line, and an empty finding prints nothing.
    while (start < problem.size()) {
      std::size_t end = problem.find('\n', start);
      if (end == std::string::npos) end = problem.size();
      std::fprintf(io.err, "  %.*s\n", static_cast<int>(end - start), problem.data() + start);
      start = end + 1;
    }
  }
}

// Returns nothing because the copy's condition is information only: a missing or unusable copy
// goes to `out` and does not change the exit status of the check.
void ShowLastGoodCopy(Streams io) {
  const std::filesystem::path copy = reg::LastGoodCopyPath();
  const reg::StoreInspection inspection = reg::InspectStoreFile(copy);
  if (inspection.result == ERROR_FILE_NOT_FOUND) {
    std::fprintf(io.out, "No last good copy yet (%s): one is kept at every configuration save.\n",
                 copy.c_str());
  } else if (inspection.result == ERROR_SUCCESS) {
    std::fprintf(io.out, "Last good copy: %s, intact, saved %s.\n", copy.c_str(),
                 ModificationTime(copy).c_str());
  } else {
    std::fprintf(io.out, "Last good copy: %s is not usable: %s.\n", copy.c_str(),
                 platform::DescribeWin32Error(inspection.result).c_str());
  }
}

int RunStoreCheck(const Arguments& args, Streams io) {
  if (!args.empty()) return StoreUsage(io, "check takes no arguments");
  const std::filesystem::path store = platform::RegistryPath();
  const reg::StoreInspection inspection = reg::InspectStoreFile(store);
  int status = kExitOk;
  // A store that does not exist yet is no failure: status stays kExitOk.
  if (inspection.result == ERROR_FILE_NOT_FOUND) {
    std::fprintf(io.out,
                 "There is no registry store at %s yet; the first program that uses the "
                 "registry makes one.\n",
                 store.c_str());
  } else if (inspection.result == ERROR_SUCCESS) {
    std::fprintf(io.out, "The registry store %s is intact: %llu keys, %llu values.\n",
                 store.c_str(), static_cast<unsigned long long>(inspection.keys),
                 static_cast<unsigned long long>(inspection.values));
  } else {
    // The status is held rather than returned at once, so that the findings and the last good copy
    // are still shown after a refusal.
    status = StoreRefuse(io, "check", reg::RegistryStoreProblem(inspection.result));
    PrintProblems(io, inspection.problems);
    // Only damage earns the hint to restore; a store that could not be read for another reason
    // gets the problem text alone.
    if (inspection.result == ERROR_REGISTRY_CORRUPT) {
      std::fprintf(io.err,
                   "Nothing was written to it. 'tessera store restore FILE' puts a saved "
                   "copy back.\n");
    }
  }
  ShowLastGoodCopy(io);
  return status;
}

// `--force` may stand before or after FILE. Any other word starting with a dash counts as an
// option, so a file named "-x" has to be given as "./-x".
int RunStoreRestore(const Arguments& args, Streams io) {
  bool force = false;
  std::vector<std::string_view> files;
  for (const std::string_view arg : args) {
    if (arg == "--force") {
      force = true;
    } else if (arg.starts_with("-")) {
      return StoreUsage(io, "unknown option '" + std::string(arg) + "'");
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 1) {
    return StoreUsage(io, files.empty() ? "restore needs FILE" : "restore takes one FILE");
  }
  const std::filesystem::path copy(files[0]);
  const std::filesystem::path store = platform::RegistryPath();
  // Only an intact store needs `--force`; a missing, damaged or unreadable one passes. With
  // `--force` the store is not inspected here at all.
  if (!force && reg::InspectStoreFile(store).result == ERROR_SUCCESS) {
    return StoreRefuse(io, "restore",
                       "the registry store " + store.string() +
                           " is intact; restoring would replace its configuration. Give "
                           "--force to restore anyway.");
  }
  // In a shared machine's sticky root only the store's owner or root may
  // put another file in its place; say so before anything is written.
  struct stat folder {}, file {};
  // The order matters: file.st_uid is read only once its stat has succeeded. User 1001 is refused
  // for a store of user 1000 in a folder of mode 1777, but not at mode 0777. If either stat fails,
  // the outcome is left to RestoreStoreFrom.
  if (::geteuid() != 0 && ::stat(store.parent_path().c_str(), &folder) == 0 &&
      (folder.st_mode & S_ISVTX) != 0 && ::stat(store.c_str(), &file) == 0 &&
      file.st_uid != ::geteuid()) {
    return StoreRefuse(io, "restore",
                       "permission denied: in the shared machine root " +
                           store.parent_path().string() + " only the store's owner (user " +
                           std::to_string(file.st_uid) +
                           ") or root may put another file in its place; run it as root. The "
                           "store is left as it was.");
  }
  std::vector<std::string> problems;
  std::filesystem::path kept_as;
  const DWORD result = reg::RestoreStoreFrom(copy, &problems, &kept_as);
  if (result == ERROR_NOT_REGISTRY_FILE) {
    // The returned status is dropped here because the findings on the copy must follow the
    // message; the same status is returned after them.
    StoreRefuse(io, "restore",
                copy.string() +
                    " is not an intact copy of a registry store (error 1017); "
                    "the store is left as it was.");
    PrintProblems(io, problems);
    return kExitRefused;
  }
  if (result != ERROR_SUCCESS) {
    return StoreRefuse(io, "restore",
                       "cannot restore from " + copy.string() + " (error " +
                           std::to_string(result) + "); the store is left as it was.");
  }
  std::fprintf(io.out, "The registry store %s is restored from %s.\n", store.c_str(), copy.c_str());
  // kept_as starts empty and is filled by RestoreStoreFrom, so the line appears only when there is
  // a kept file to name.
  if (!kept_as.empty())
    std::fprintf(io.out, "The replaced store is kept as %s.\n", kept_as.c_str());
  std::fputs("The tape engine presents the restored configuration at its next start.\n", io.out);
  return kExitOk;
}

}  // namespace

// Help is looked for in every position before anything runs, so "restore FILE --help" prints the
// text and leaves the store alone.
int RunStore(const Arguments& args, Streams io) {
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kStoreHelp, io.out);
      return kExitOk;
    }
  }
  // Must come before the lines below, which take args[0] and begin() + 1 and need at least one
  // word.
  if (args.empty()) return StoreUsage(io, "say check or restore");
  const Arguments rest(args.begin() + 1, args.end());
  if (args[0] == "check") return RunStoreCheck(rest, io);
  if (args[0] == "restore") return RunStoreRestore(rest, io);
  return StoreUsage(io, "unknown store command '" + std::string(args[0]) + "'");
}

// The command name becomes the message's prefix, so "split" gives "tessera split". Any nonzero
// result is folded into kExitRefused, so callers see just two outcomes.
int RefuseUnusableStore(Streams io, std::string_view command) {
  const std::string program = "tessera " + std::string(command);
  return reg::RefuseUnusableRegistryStore(io.err, program) == 0 ? kExitOk : kExitRefused;
}

}  // namespace tessera::cli
