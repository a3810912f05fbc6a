/*
 * Sets up CLI11 programs with one layout for help, version and usage errors, and turns an argument
 * list into either an exit status or nothing, which tells the caller to run the chosen command.
 * ParseCommandLine scans the words for a mistyped command first, then lets CLI11 parse them and
 * maps its exceptions to output and status. Messages name a command by its path, built by walking
 * up from the deepest command parsed. The parse state lives in the caller's CLI::App, so commands
 * and options must be added before parsing.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <filesystem>

#include "cli/suggestion.h"
#include "cli/version.h"
#include "platform/machine_check.h"
#include "platform/registry_store_check.h"
#include "platform/win32_error.h"

namespace tessera::tools {
namespace {

// The numbers repeat kExitOk, kExitFailed and kExitUsage by hand, so the text and the constants
// must change together.
constexpr char kExitStatuses[] =
    "Exit status: 0 done, 1 failed or refused (the reason is shown), 2 bad usage.\n"
    "The machine is the folder named by TESSERA_MACHINE (default /var/lib/tessera).";

// A plain flag has a maximum type size of 0 in CLI11, so it takes no value. A null option, from a
// name nobody defined, counts as taking none either.
bool TakesValue(const CLI::Option* option) {
  return option != nullptr && option->get_type_size_max() > 0;
}

// The option `token` names in `app` or a command above it.
const CLI::Option* FindOption(const CLI::App* app, const std::string& token) {
  // The search goes outward from the innermost command, so an option of the program is also found
  // after a subcommand, and the nearest definition wins.
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      if (option->check_name(token)) return option;
    }
  }
  return nullptr;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  // Without a filter CLI11 returns only the subcommands already parsed; a filter that accepts
  // everything lists all that are defined.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

// After a help request the words that follow "help".
int Help(CLI::App& app, const CLI::App& help_command, std::ostream& out, std::ostream& err) {
  const CLI::App* target = &app;
  // Each word goes one level down: "help trace on" moves from the program to trace and then to on.
  // An unknown word is reported under the command reached so far.
  for (const std::string& word : help_command.remaining()) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(word)) next = sub;
    }
    if (next == nullptr) {
      err << CommandPath(*target) << ": unknown command '" << word << "'";
      if (auto close = ClosestMatch(word, CommandNames(*target))) {
        err << "; did you mean '" << *close << "'?";
      }
      err << "\nRun '" << CommandPath(*target) << " --help' for the commands.\n";
      return kExitUsage;
    }
    target = next;
  }
  out << HelpText(*target);
  return kExitOk;
}

}  // namespace

void ConfigureApp(CLI::App& app, std::string_view description) {
  app.description(Wrapped(description, 78));
  // The text is built here from the app's name, so a name set afterwards would not show in it.
  app.set_version_flag("--version", VersionLine(app.get_name()), "Print the version and exit");
  app.footer(kExitStatuses);
  app.get_formatter()->column_width(30);
}

// Fills lines greedily: words collect in `line`, which moves to `out` when a space and the next
// word would pass the width, or at a newline in the text. With width 5, "ab cd ef" becomes "ab cd"
// and "ef". Runs of spaces shrink to one, and a word longer than the width stays whole on its own
// line.
std::string Wrapped(std::string_view text, std::size_t width) {
  std::string out, line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    if (!word.empty()) line += (line.empty() ? "" : " ") + std::string(word);
    if (end < text.size() && text[end] == '\n') {
      out += line + "\n";
      line.clear();
    }
    at = end + 1;
  }
  return out + line;
}

CLI::App* AddCommand(CLI::App& app, const std::string& name, const std::string& summary,
                     std::string_view details) {
  CLI::App* command = app.add_subcommand(name, summary);
  // CLI11 prints the footer below the options, which puts the details there. Empty details drop
  // the blank line too.
  command->footer((details.empty() ? "" : Wrapped(details, 78) + "\n\n") + kExitStatuses);
  return command;
}

std::string HelpText(const CLI::App& app) {
  const CLI::App* parent = app.get_parent();
  // CLI11 puts the given prefix before the command's own name, so the path passed must stop at the
  // parent.
  return parent == nullptr ? app.help() : app.help(CommandPath(*parent));
}

std::string CommandPath(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr;
       parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// Follows the parsed subcommand level by level, so it means something only after a parse; before
// one it returns `app`.
const CLI::App& ChosenCommand(const CLI::App& app) {
  const CLI::App* current = &app;
  while (true) {
    const std::vector<const CLI::App*> chosen =
        current->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
    if (chosen.empty()) return *current;
    current = chosen.front();
  }
}

// Walks the words without parsing them. Options are passed over, and each other word must name a
// subcommand of the command reached so far, until "--" or a command without subcommands ends the
// walk.
std::optional<std::string> MistypedCommand(const CLI::App& app,
                                           const std::vector<std::string>& args) {
  const CLI::App* current = &app;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") return std::nullopt;
    if (token.size() > 1 && token[0] == '-') {
      const std::size_t equals = token.find('=');
      const std::string name = token.substr(0, equals);
      // "--file=x" holds its value in the same word, while "-f x" uses up the next one, which must
      // not be judged as a command.
      if (equals == std::string::npos && TakesValue(FindOption(current, name))) ++i;
      continue;
    }
    const std::vector<std::string> names = CommandNames(*current);
    if (names.empty()) return std::nullopt;  // the command's own arguments
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : current->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(token)) next = sub;
    }
    if (next == nullptr) {
      if (current->get_name() == "help") return std::nullopt;
      std::string message = CommandPath(*current) + ": unknown command '" + token + "'";
      if (auto close = ClosestMatch(token, names)) message += "; did you mean '" + *close + "'?";
      return message + "\nRun '" + CommandPath(*current) + " --help' for the commands.\n";
    }
    current = next;
  }
  return std::nullopt;
}

std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args, std::ostream& out,
                                    std::ostream& err) {
  CLI::App* help_command = nullptr;
  const std::vector<CLI::App*> commands = app.get_subcommands([](CLI::App*) { return true; });
  for (CLI::App* command : commands) {
    if (command->get_name() == "help") help_command = command;
  }
  // Added before the scan below so that "help" counts as a command there. A second parse of the
  // same app finds it by name and adds no other.
  if (help_command == nullptr && !commands.empty()) {
    help_command = app.add_subcommand("help", "Show the help of the program or of a command");
    // The words after "help" stay as extras, which Help reads through remaining().
    help_command->allow_extras();
  }
  if (std::optional<std::string> mistyped = MistypedCommand(app, args)) {
    err << *mistyped;
    return kExitUsage;
  }
  // CLI11 takes its argument vector in reverse order and consumes it from the back.
  std::reverse(args.begin(), args.end());
  // The help and version exceptions derive from ParseError, so their handlers must stand before
  // the general one.
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    out << HelpText(ChosenCommand(app));
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const CLI::App& chosen = ChosenCommand(app);
    const std::string path = CommandPath(chosen);
    // A mistyped option is the real fault when a required argument then
    // seems missing: "--bogus" rather than "DESCRIPTION is required".
    std::string problem = e.what();
    // CLI11 checks requirements before it complains about left-over words, so an unknown option is
    // still waiting in remaining() here.
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      for (const std::string& extra : chosen.remaining()) {
        if (extra.size() > 1 && extra[0] == '-') {
          problem = "unknown option " + extra;
          break;
        }
      }
    }
    err << path << ": " << problem << "\nRun '" << path << " --help' for the usage.\n";
    return kExitUsage;
  }
  // Help is answered here, so callers never have to handle a command they did not add.
  if (help_command != nullptr && help_command->parsed()) {
    return Help(app, *help_command, out, err);
  }
  return std::nullopt;
}

int Fail(std::ostream& err, std::string_view program, std::string_view problem) {
  err << program << ": " << problem << "\n";
  return kExitFailed;
}

std::string ErrorInWords(std::uint32_t code) { return platform::DescribeWin32Error(code); }

// The root is checked before the store, and the first problem ends the check with its reason
// already written.
bool MachineReady(std::ostream& err, std::string_view program, platform::MachineUse use) {
  std::string problem;
  if (!platform::CheckMachineRoot(use, &problem)) {
    Fail(err, program, problem);
    return false;
  }
  // A store that is there must be usable: a damaged or unreadable one must
  // never read as an empty configuration.
  const DWORD error = reg::CheckRegistryStoreIfPresent();
  if (error == ERROR_SUCCESS) return true;
  Fail(err, program, reg::RegistryStoreProblem(error));
  if (const std::string advice = reg::RegistryStoreAdvice(error); !advice.empty()) {
    err << advice << "\n";
  }
  return false;
}

// dump() without an indent writes no line breaks and escapes those inside strings, which keeps the
// document on one line. Keys keep their insertion order. Text that is not valid UTF-8 makes it
// throw.
void PrintJson(std::ostream& out, const nlohmann::ordered_json& value) {
  out << value.dump() << "\n";
}

}  // namespace tessera::tools
