// tessera-setup: the installer host. It runs the installer actions of
// libinsthook.so in the order an installer runs them around installing,
// modifying and removing Tessera, and offers the product setup host's three
// queries. The package's maintainer scripts call it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/version.h"
#include "installer/insthook.h"
#include "outside/instkit/current_user.h"
#include "platform/machine_check.h"
#include "tools/tessera_setup/host_product.h"

namespace {

constexpr char kUsage[] =
    "usage: tessera-setup COMMAND [OPTIONS]\n"
    "\n"
    "Runs Tessera's installer actions (libinsthook.so) on the machine named by\n"
    "TESSERA_MACHINE (default /var/lib/tessera).\n"
    "\n"
    "Sequences of installer actions:\n"
    "  check              before installing: administrator and host product checks\n"
    "  post-install       after installing: the driver's installation, the option's record\n"
    "  install            check, then post-install\n"
    "  modify             before a modification: the administrator check\n"
    "  check-remove       before removing: refused while dependent options are installed\n"
    "  pre-uninstall      at removal: the configuration and the driver service removed,\n"
    "                     the option's record withdrawn\n"
    "  remove             check-remove, then pre-uninstall\n"
    "The product setup host's queries:\n"
    "  allow-installation MACHINE   may the option be installed on MACHINE?\n"
    "  product-info                 the option's name\n"
    "  silent-config PATH           copies the default silent configuration to PATH\n"
    "                               (a folder when PATH ends in /)\n"
    "The host product's registration, as its own installation makes it:\n"
    "  register-host --home DIR [--type N] [--host-version V]\n"
    "                     records the host product (type 24, version 0x031B0700 by\n"
    "                     default) with its home directory, where libpartcfg.so lies;\n"
    "                     an existing registration is kept\n"
    "  unregister-host    removes a registration that register-host made\n"
    "\n"
    "Options of the sequences:\n"
    "  --maintenance      the installation is a maintenance run\n"
    "  --patch NAME       a patch is being applied\n"
    "  --source-dir DIR   the setup directory (SOURCEDIR, or INSTALLDIR at removal)\n"
    "  --yes              go on when running host services are found\n"
    "  --quiet            no messages but refusals\n"
    "  --library PATH     the installer actions' library (default:\n"
    "                     ../lib/libinsthook.so beside this program)\n"
    "  --help             this text\n"
    "  --version          the version of this program\n"
    "\n"
    "Every command needs the machine root to exist; the commands that change the\n"
    "machine (post-install, install, pre-uninstall, remove, register-host,\n"
    "unregister-host) need administrator rights first: root, or a member of the\n"
    "administrators group (tessera-admin).\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed (the reason is printed), 2 usage.\n";

// What the command line gave. An empty string means that the option was not given, so an option
// with an empty value counts as absent.
struct Options {
  std::string command;
  std::vector<std::string> operands;
  bool maintenance = false;
  bool yes = false;
  bool quiet = false;
  std::string patch;
  std::string source_dir;
  std::string library;
  std::string home;
  std::uint32_t type = 24;
  std::uint32_t version = 0x031B0700;
};

// Returns the exit status for a mistake in usage, so that callers can report and return in one
// statement.
int Usage(const char* message) {
  std::fprintf(stderr, "tessera-setup: %s\nTry 'tessera-setup --help'.\n", message);
  return 2;
}

// Base 0 lets the prefix choose the notation: "24", "0x18" and "030" all give 24. On failure
// *value keeps what it had.
bool ParseNumber(const char* text, std::uint32_t* value) {
  char* end = nullptr;
  unsigned long parsed = std::strtoul(text, &end, 0);
  // Refuses text without digits, anything left over after the number ("24x"), and numbers that do
  // not fit in 32 bits.
  if (end == text || *end != '\0' || parsed > 0xFFFFFFFFul) return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

// 0 parsed, 1 help or the version shown, 2 a mistake (reported).
int Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    } else if (arg == "--version") {
      std::printf("%s\n", tessera::tools::VersionLine("tessera-setup").c_str());
      return 1;
    } else if (arg == "--maintenance") {
      options->maintenance = true;
    } else if (arg == "--yes") {
      options->yes = true;
    } else if (arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "--patch" || arg == "--source-dir" || arg == "--library" || arg == "--home" ||
               arg == "--type" || arg == "--host-version") {
      const char* v = value(argv[i]);
      if (v == nullptr) return Usage(("missing value of " + std::string(arg)).c_str());
      if (arg == "--patch") options->patch = v;
      if (arg == "--source-dir") options->source_dir = v;
      if (arg == "--library") options->library = v;
      if (arg == "--home") options->home = v;
      if ((arg == "--type" && !ParseNumber(v, &options->type)) ||
          (arg == "--host-version" && !ParseNumber(v, &options->version))) {
        return Usage(("not a number: " + std::string(v)).c_str());
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("unknown option " + std::string(arg)).c_str());
    } else if (options->command.empty()) {
      options->command = arg;
    } else {
      options->operands.emplace_back(arg);
    }
  }
  if (options->command.empty()) return Usage("no command given");
  return 0;
}

// Starts from the running program's real path, not from argv[0], so it works from any directory: a
// program at /opt/t/bin/tessera-setup gives /opt/t/lib/libinsthook.so.
std::string DefaultLibrary() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / ".." / "lib" / "libinsthook.so").lexically_normal().string();
}

// The installer actions, bound by name as an installer binds a custom
// action library.
struct Actions {
  // The pointers below are valid only while this library is loaded. Nothing here unloads it, so
  // they hold until the process ends.
  void* library = nullptr;
  using Action = std::uint32_t (*)(MSIHANDLE);
  // The actions of the sequences. Each takes the session's handle and returns 0 for success,
  // otherwise a code that ActionMeaning puts into words.
  Action pre_install = nullptr, allow_install = nullptr, post_install = nullptr,
         allow_modify = nullptr, allow_uninstall = nullptr, pre_uninstall = nullptr;
  // The queries take no session. This one and create_silent_config return nonzero for success, the
  // reverse of the actions above.
  int (*allow_installation)(const char*, void*, void*, char*, void*, void*) = nullptr;
  int (*get_product_info)(void*) = nullptr;
  int (*create_silent_config)(void*, void*, void*, void*, char*) = nullptr;

  // False when the library cannot be loaded or lacks any of the names. Every name is needed
  // whatever the command, so a sequence cannot stop halfway for want of an action.
  bool Load(const std::string& path) {
    // RTLD_NOW resolves the library's own undefined functions here, so one that is missing fails
    // the load and not a later action.
    library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "tessera-setup: cannot load %s: %s\n", path.c_str(), ::dlerror());
      return false;
    }
    bool ok = true;
    // Takes the function type from the field it fills. dlsym knows nothing of types, so the
    // field's declaration must match the exported function exactly. A missing name does not end
    // the binding; all that are missing get printed.
    auto bind = [&](auto* slot, const char* name) {
      *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(::dlsym(library, name));
      if (*slot == nullptr) {
        std::fprintf(stderr, "tessera-setup: %s lacks %s\n", path.c_str(), name);
        ok = false;
      }
    };
    bind(&pre_install, "PreInstall");
    bind(&allow_install, "AllowInstall");
    bind(&post_install, "PostInstall");
    bind(&allow_modify, "AllowModify");
    bind(&allow_uninstall, "AllowUninstall");
    bind(&pre_uninstall, "PreUninstall");
    bind(&allow_installation, "AllowInstallation");
    bind(&get_product_info, "GetProductInfo");
    bind(&create_silent_config, "CreateSilentConfigIni");
    return ok;
  }
};

// Owns one installer session: opened and given its properties in the constructor, closed in the
// destructor. Pass it by reference, so that the handle is closed just once.
class Session {
 public:
  explicit Session(const Options& options) : handle_(InstallerSessionOpen()) {
    InstallerSessionSetQuiet(handle_, options.quiet ? 1 : 0);
    if (options.maintenance) InstallerSessionSetMode(handle_, MSIRUNMODE_MAINTENANCE, 1);
    if (!options.patch.empty()) MsiSetPropertyA(handle_, "PATCH", options.patch.c_str());
    if (!options.source_dir.empty()) {
      // The same directory goes in under both names, since the session does not know whether an
      // installation or a removal follows.
      MsiSetPropertyA(handle_, "SOURCEDIR", options.source_dir.c_str());
      MsiSetPropertyA(handle_, "INSTALLDIR", options.source_dir.c_str());
    }
  }
  ~Session() { InstallerSessionClose(handle_); }
  MSIHANDLE handle() const { return handle_; }
  // Gives an empty string for a property that is not set, which callers take as "no message". The
  // buffer holds 1023 characters and the terminator.
  std::string Get(const char* name) const {
    char value[1024] = {};
    std::uint32_t size = sizeof value;
    MsiGetPropertyA(handle_, name, value, &size);
    return value;
  }

 private:
  MSIHANDLE handle_;
};

const char* ActionMeaning(std::uint32_t code) {
  switch (code) {
    case 1602:
      return "refused: administrator rights are needed";
    case 4097:
      return "refused: administrator rights are needed to install";
    case 4099:
      return "refused: the host product this option extends is not registered on this machine; "
             "register it with 'tessera-setup register-host --home DIR' (DIR the folder of "
             "libpartcfg.so; the package does this itself), then run the command again";
    case 4115:
      return "failed, or the removal is blocked by an option that depends on this one";
    default:
      return "failed";
  }
}

// What an action did when it went on, as it is reported; "" for one that
// has nothing to do on this system (PreInstall).
const char* ActionDone(std::string_view name) {
  if (name == "AllowInstall") return "administrator rights and the host product found";
  if (name == "PostInstall") return "the option's record written";
  if (name == "AllowModify") return "administrator rights found";
  if (name == "AllowUninstall") return "administrator rights found, no dependent option installed";
  if (name == "PreUninstall") {
    return "the virtual library configuration and the driver service removed, the option's "
           "record withdrawn";
  }
  return "";
}

// Runs one action; false (with the reason printed) when it refused.
bool Run(const Options& options, const Session& session, const char* name, Actions::Action action) {
  std::uint32_t code = action(session.handle());
  if (code == 0) {
    const char* done = ActionDone(name);
    if (!options.quiet && *done != '\0') std::printf("%s: %s\n", name, done);
    return true;
  }
  std::fprintf(stderr, "tessera-setup: %s %s (result %u)\n", name, ActionMeaning(code), code);
  // The installer's own text for the dialog it would show, as it stands.
  std::string why = session.Get("ERRORMSG");
  if (!why.empty()) std::fprintf(stderr, "tessera-setup: the installer says: %s\n", why.c_str());
  return false;
}

// Both actions must pass before SERVICEMSG is looked at. A text there is no refusal by the
// actions; it leaves the decision to the user, and without --yes the answer is no.
bool Check(const Options& options, const Actions& actions, const Session& session) {
  if (!Run(options, session, "PreInstall", actions.pre_install) ||
      !Run(options, session, "AllowInstall", actions.allow_install)) {
    return false;
  }
  std::string services = session.Get("SERVICEMSG");
  if (services.empty()) return true;
  // Printed even with --quiet and --yes, so that the log shows which services were found.
  std::fprintf(stderr, "tessera-setup: %s\n", services.c_str());
  if (options.yes) {
    std::fprintf(stderr, "tessera-setup: going on (--yes)\n");
    return true;
  }
  std::fprintf(stderr, "tessera-setup: stopped; stop them, or give --yes to go on\n");
  return false;
}

// All actions of a sequence share one session, so properties left by one are there for the next. A
// combined command runs its parts in order and ends at the first refusal: if AllowUninstall
// returns 4115 for "remove", PreUninstall does not run and the exit status is 1.
int RunSequence(const Options& options, const Actions& actions) {
  Session session(options);
  const std::string& c = options.command;
  bool ok = true;
  if (c == "check" || c == "install") ok = Check(options, actions, session);
  // For "post-install" alone ok is still true, so it runs without the checks; for "install" it
  // depends on Check.
  if (ok && (c == "post-install" || c == "install")) {
    ok = Run(options, session, "PostInstall", actions.post_install);
  }
  if (c == "modify") ok = Run(options, session, "AllowModify", actions.allow_modify);
  if (c == "check-remove" || c == "remove") {
    ok = Run(options, session, "AllowUninstall", actions.allow_uninstall);
  }
  // In the same way "pre-uninstall" alone does not ask AllowUninstall first.
  if (ok && (c == "pre-uninstall" || c == "remove")) {
    ok = Run(options, session, "PreUninstall", actions.pre_uninstall);
  }
  return ok ? 0 : 1;
}

int RunQuery(const Options& options, const Actions& actions) {
  const std::string& c = options.command;
  if (c == "product-info") {
    // The function takes a bare pointer, so the record's layout must be the one the library was
    // built with. It starts zeroed, so a field left unfilled reads as empty.
    ProductInfoRecord record{};
    actions.get_product_info(&record);
    // Ends the name inside its field even if the library filled it to the last byte; printf would
    // otherwise read on.
    record.DisplayName[sizeof record.DisplayName - 1] = '\0';
    std::printf("%s\n", record.DisplayName);
    return 0;
  }
  // product-info has returned by now; the two queries left need exactly one operand.
  if (options.operands.size() != 1) {
    return Usage((c + " takes one operand").c_str());
  }
  const std::string& operand = options.operands[0];
  if (c == "allow-installation") {
    char message[INSTHOOK_MESSAGE_CAPACITY] = {};
    AllowInstallationResult result{};
    // Nonzero means allowed, and then the result is filled; otherwise the reason is in message.
    if (actions.allow_installation(operand.c_str(), nullptr, nullptr, message, nullptr, &result)) {
      result.HomeDir[sizeof result.HomeDir - 1] = '\0';
      std::printf("allowed on %s: host product in %s, option %s\n", operand.c_str(), result.HomeDir,
                  result.OptionInstalled ? "installed" : "not installed");
      return 0;
    }
    std::fprintf(stderr, "tessera-setup: %s\n", message);
    return 1;
  }
  // The library gets a writable copy, and what is printed afterwards is this buffer and not the
  // operand, so a path completed by the library shows in full.
  char path[INSTHOOK_PATH_CAPACITY] = {};
  // A path as long as the buffer is refused too, because the terminator needs the last byte; the
  // copy below includes it.
  if (operand.size() >= sizeof path) return Usage("the path is too long");
  std::memcpy(path, operand.c_str(), operand.size() + 1);
  if (actions.create_silent_config(nullptr, nullptr, nullptr, nullptr, path)) {
    std::printf("%s\n", path);
    return 0;
  }
  std::fprintf(stderr, "tessera-setup: %s was not written (it exists, or cannot be made)\n", path);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int parsed = Parse(argc, argv, &options); parsed != 0) return parsed == 1 ? 0 : 2;
  const std::string& c = options.command;
  const bool sequence = c == "check" || c == "post-install" || c == "install" || c == "modify" ||
                        c == "check-remove" || c == "pre-uninstall" || c == "remove";
  const bool query = c == "allow-installation" || c == "product-info" || c == "silent-config";
  const bool registration = c == "register-host" || c == "unregister-host";
  if (!sequence && !query && !registration) return Usage(("unknown command " + c).c_str());
  if (c == "register-host" && options.home.empty()) return Usage("register-host needs --home DIR");

  // The machine is never made here: the package (or the administrator)
  // makes it, with its owners and modes.
  const bool changes = registration || c == "post-install" || c == "install" ||
                       c == "pre-uninstall" || c == "remove";
  if (std::string problem; !tessera::platform::CheckMachineRoot(
          changes ? tessera::platform::MachineUse::kWrite : tessera::platform::MachineUse::kRead,
          &problem)) {
    std::fprintf(stderr, "tessera-setup: %s\n", problem.c_str());
    return 1;
  }
  // Who runs an action that changes the machine is checked before anything
  // is changed, whichever of the actions would check it.
  if (changes && !tessera::instkit::CCurrentUser().IsAdministrator()) {
    std::fprintf(stderr,
                 "tessera-setup: %s: refused: administrator rights are needed (root, or a member "
                 "of the administrators group); nothing was changed\n",
                 c.c_str());
    return 1;
  }
  if (c == "register-host") {
    std::error_code ec;
    if (!std::filesystem::is_directory(options.home, ec)) {
      std::fprintf(stderr, "tessera-setup: register-host: the home directory %s does not exist\n",
                   options.home.c_str());
      return 1;
    }
    return tessera::setup::RegisterHostProduct(options.home, options.type, options.version);
  }
  if (c == "unregister-host") return tessera::setup::UnregisterHostProduct();
  Actions actions;
  if (!actions.Load(options.library.empty() ? DefaultLibrary() : options.library)) return 1;
  return sequence ? RunSequence(options, actions) : RunQuery(options, actions);
}
