// tessera-export: presents the served virtual changers as SCSI devices of
// the Linux kernel, through its SCSI target (LIO) and the user-space
// backstore tessera-tcmu: locally (tcm_loop: /dev/sgN and /dev/schN), and,
// with --iscsi, to iSCSI initiators, each seeing only the changers given to
// it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/version.h"
#include "platform/system_roots.h"
#include "tools/tessera_export/chap_secrets.h"
#include "tools/tessera_export/configfs_export.h"
#include "tools/tessera_export/export_plan.h"
#include "tools/tessera_export/link_unit_attention.h"

namespace {

// The defaults given here, the portal and the 330 seconds, are set in ExportOptions, and the text
// does not follow them by itself: change both together.
constexpr char kUsage[] =
    "usage: tessera-export create [--changer NAME]... [--no-local]\n"
    "                             [--iscsi INITIATOR[=NAME,...]]... [--portal ADDRESS:PORT]\n"
    "                             [--chap FILE] [--command-timeout SECONDS] [--dry-run]\n"
    "       tessera-export list\n"
    "       tessera-export remove\n"
    "\n"
    "Presents the virtual changers that the tape engine serves (or those named with\n"
    "--changer, as virtual-PORT-TARGET) as SCSI devices of this machine's kernel: one\n"
    "TCMU backstore each, served by tessera-tcmu, which must run. Needs root and the\n"
    "kernel modules target_core_user and tcm_loop (iscsi_target_mod with --iscsi),\n"
    "with configfs mounted.\n"
    "\n"
    "  create     make the backstores and a local target (the changers appear as\n"
    "             /dev/sgN, and /dev/schN with the ch driver)\n"
    "  --no-local no local target\n"
    "  --iscsi INITIATOR[=NAME,...]\n"
    "             an iSCSI target too; the initiator (an iqn. name) sees the named\n"
    "             changers, or all of them; give it once per initiator\n"
    "  --portal   the iSCSI portal (default 127.0.0.1:3260); one on a network\n"
    "             address needs --chap\n"
    "  --chap FILE\n"
    "             the initiators' CHAP secrets, a line \"INITIATOR USERID SECRET\"\n"
    "             each (secrets of 12 to 255 characters; the file must be mode 600)\n"
    "  --command-timeout SECONDS\n"
    "             how long the kernel waits for tessera-tcmu's answer before it fails\n"
    "             a command (default 330: a move may take 300); without the handler,\n"
    "             every command fails after this long\n"
    "  --dry-run  print the configfs steps instead of taking them\n"
    "  list       what is exported, and where it is presented\n"
    "  remove     take all of it back; pending commands are failed first, so it\n"
    "             ends without tessera-tcmu too\n"
    "\n"
    "Every name made carries a tag of the machine root (TESSERA_MACHINE), so that\n"
    "several machine roots export on one kernel side by side: list, remove and\n"
    "tessera-tcmu see only their own machine's backstores and targets.\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "tessera-tcmu must be running before create: the kernel asks each changer as it\n"
    "is presented.\n"
    "\n"
    "TESSERA_CONFIGFS_ROOT moves the target's configfs folder (default\n"
    "/sys/kernel/config/target).\n";

// Status 2 stands for a request that cannot be carried out as given, here and for refused CHAP
// files and plans; 1 is for a run that failed.
int Usage(const std::string& message) {
  std::fprintf(stderr, "tessera-export: %s\nTry 'tessera-export --help'.\n", message.c_str());
  return 2;
}

// "a,b" gives a and b, and a comma at the end adds nothing. "a,,b" gives an empty name in the
// middle, which BuildExportPlan then refuses as not among the served changers.
std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Whether a process of that name serves the machine root `self` names (by
// /proc/PID/comm, and the root its environment names): another machine
// root's handler would leave this one's changers unanswered.
bool ProcessRuns(std::string_view name, const tessera::tcmu::ExportIdentity& self) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    // Entries of /proc that are not processes have no comm, and a process may end during the scan;
    // both fail the read and are skipped. The kernel cuts comm to 15 characters, so a longer name
    // would never match; "tessera-tcmu" has 12.
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    // Holds for a process whose environment names no root.
    std::string root = "/var/lib/tessera";
    // The kernel separates the variables in environ with NUL bytes, not line ends.
    for (std::string variable; std::getline(environ, variable, '\0');) {
      constexpr std::string_view kMachine = "TESSERA_MACHINE=";
      // A variable that is set but empty leaves the default in force.
      if (variable.rfind(kMachine, 0) == 0 && variable.size() > kMachine.size()) {
        root = variable.substr(kMachine.size());
      }
    }
    std::error_code link_error;
    // The process's own working folder goes along with its root, since a relative path in its
    // environment counts from there and not from where this program runs.
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_error);
    // Tags are compared and not paths, because the tag is what the names in configfs carry and
    // what decides whose backstores the handler serves.
    if (tessera::tcmu::IdentityOfRoot(root, cwd).tag == self.tag) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command;
  tessera::tools::ExportOptions options;
  bool dry_run = false;
  std::string chap_file;
  // Options and the command may come in any order. The whole line is read before anything is done,
  // except that --help and --version end the run on the spot.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Steps i forward, so that the loop does not read the value again as an argument. The next
    // word is taken whatever it looks like, and null comes back at the end of the line.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("%s\n", tessera::tools::VersionLine("tessera-export").c_str());
      return 0;
    } else if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "--no-local") {
      options.loopback = false;
    } else if (arg == "--command-timeout") {
      const char* v = value();
      char* end = nullptr;
      const unsigned long seconds = v == nullptr ? 0 : std::strtoul(v, &end, 10);
      // The test for null comes first, because end is then still null and must not be read. "30s"
      // fails on the rest after the digits, an empty text on end == v, and "-5" wraps round to a
      // huge number that is over the limit.
      if (v == nullptr || end == v || *end != '\0' || seconds < 1 || seconds > 3600) {
        return Usage("--command-timeout takes 1 to 3600 seconds");
      }
      options.command_timeout_seconds = static_cast<unsigned>(seconds);
    } else if (arg == "--changer" || arg == "--iscsi" || arg == "--portal" || arg == "--chap") {
      const char* v = value();
      if (v == nullptr) return Usage("missing value of " + std::string(arg));
      if (arg == "--changer") options.changers.emplace_back(v);
      if (arg == "--portal") options.portal = v;
      if (arg == "--chap") chap_file = v;
      if (arg == "--iscsi") {
        std::string_view text = v;
        tessera::tools::IscsiGrant grant;
        std::size_t eq = text.find('=');
        // Split at the first '='. In "INITIATOR=virtual-1-0,virtual-1-1" the part before it is the
        // name and the rest the list. Without one, eq is npos, substr takes the whole text, and
        // the list stays empty, which grants all changers.
        grant.initiator = std::string(text.substr(0, eq));
        if (eq != std::string_view::npos) grant.changers = SplitCommas(text.substr(eq + 1));
        options.iscsi.push_back(grant);
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + std::string(arg));
    } else if (command.empty()) {
      command = arg;
    } else {
      return Usage("unexpected argument " + std::string(arg));
    }
  }
  const auto root = tessera::platform::ConfigfsTargetRoot();
  options.identity = tessera::tcmu::ThisMachine();
  std::string error;
  // The kernel's target configuration is root's; a moved folder (tests, a
  // dry run) is whoever owns it.
  if (command != "list" && !dry_run && ::geteuid() != 0 &&
      std::getenv("TESSERA_CONFIGFS_ROOT") == nullptr) {
    std::fprintf(stderr,
                 "tessera-export: %s needs root: it writes the kernel's target configuration "
                 "under %s\n",
                 command.c_str(), root.c_str());
    return 1;
  }
  // Listing only reads, which is why the check for root above lets it through.
  if (command == "list") {
    tessera::tools::ListExport(root, options.identity, std::cout);
    return 0;
  }
  // Works from the identity alone, so options such as --changer have no effect here. With nothing
  // exported it still succeeds, as missing folders count as removed.
  if (command == "remove") {
    if (!tessera::tools::RemoveExport(root, options.identity, &error)) {
      std::fprintf(stderr, "tessera-export: %s\n", error.c_str());
      return 1;
    }
    std::printf("tessera-export: removed\n");
    return 0;
  }
  // Everything below is for create. The check comes this late so that list and remove have already
  // returned.
  if (command != "create") {
    return Usage(command.empty() ? "no command given" : "unknown command " + command);
  }
  // Ends with 0, so running create twice is not a failure, but the second run's options change
  // nothing: remove has to come first. The same goes for a create that stopped midway and left a
  // backstore. A dry run skips this, as it changes nothing.
  if (!dry_run && tessera::tools::ExportExists(root, options.identity)) {
    std::printf("tessera-export: the virtual changers are exported already (tessera-export list "
                "shows where); nothing was changed. tessera-export remove takes it back.\n");
    return 0;
  }
  // Changers named on the command line replace the served ones and are not compared with them.
  if (options.changers.empty()) options.changers = tessera::tools::ServedVirtualChangers();
  if (options.changers.empty()) {
    std::fprintf(stderr,
                 "tessera-export: no virtual changer is served (is the tape engine "
                 "running?)\n");
    return 1;
  }
  if (!chap_file.empty()) {
    std::string text;
    if (options.iscsi.empty()) return Usage("--chap needs --iscsi");
    // The secrets go into the grants before the plan is built, because BuildExportPlan decides by
    // chap_user whether the portal may be used. The file's text is parsed only if reading it
    // succeeded.
    if (!tessera::tools::ReadChapFile(chap_file, &text, &error) ||
        !tessera::tools::ApplyChapSecrets(text, &options.iscsi, &error)) {
      std::fprintf(stderr, "tessera-export: %s\n", error.c_str());
      return 2;
    }
  }
  auto steps = tessera::tools::BuildExportPlan(options, &error);
  // Empty can only mean refused: an accepted plan holds at least the mkdir of core/user_1.
  if (steps.empty()) {
    std::fprintf(stderr, "tessera-export: %s\n", error.c_str());
    return 2;
  }
  // The dry run ends before the check for the handler, so it works without tessera-tcmu and
  // without root.
  if (dry_run) {
    for (const auto& step : steps) {
      // "link " is padded to five letters, so that the paths line up under those of mkdir and
      // write.
      const char* verb = step.kind == tessera::tools::ExportStep::kMkdir   ? "mkdir"
                         : step.kind == tessera::tools::ExportStep::kWrite ? "write"
                                                                           : "link ";
      std::printf("%s %s%s%s\n", verb, step.path.c_str(), step.value.empty() ? "" : " ",
                  step.secret ? "(secret)" : step.value.c_str());
    }
    return 0;
  }
  // The kernel scans each local LUN as it is linked and waits for the answer
  // to its INQUIRY: without the daemon that wait is the command time-out.
  if (options.loopback && !ProcessRuns("tessera-tcmu", options.identity)) {
    std::fprintf(stderr,
                 "tessera-export: tessera-tcmu is not running for this machine root; start it "
                 "first, with the same TESSERA_MACHINE (the kernel asks each changer as it is "
                 "presented)\n");
    return 1;
  }
  // The steps taken before a failure stay in place, hence the hint at remove in the message.
  if (!tessera::tools::ApplyExportPlan(root, steps, &error)) {
    std::fprintf(stderr, "tessera-export: %s\n(tessera-export remove takes back what was made)\n",
                 error.c_str());
    return 1;
  }
  if (options.loopback) {
    // Done once, after all links are made: linking lun_1 raises the unit attention on lun_0, so
    // clearing it between links would not last. The number of LUNs reached is not used, as the
    // export stands either way.
    tessera::tools::ClearLinkUnitAttentions(root / "loopback" / options.identity.LoopbackWwn() /
                                            "tpgt_1");
  }
  for (std::size_t i = 0; i < options.changers.size(); ++i) {
    // The number is the changer's place in the list, which is its LUN on both targets. An iSCSI
    // initiator may see another one: given only the second changer, it finds it at its own LUN 0
    // while this prints LUN 1.
    std::printf("tessera-export: %s exported as LUN %zu%s%s\n", options.changers[i].c_str(), i,
                options.loopback ? ", local" : "", options.iscsi.empty() ? "" : ", iSCSI");
  }
  return 0;
}
