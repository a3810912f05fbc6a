// The shared convention: mistyped commands, usage errors and help, on a small
// two-level program.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/suggestion.h"

namespace tessera::tools {
namespace {

struct SuggestionCase {
  const char* word;
  std::optional<std::string> expected;
};

// The allowed distance is a third of the typed length, at least 1: "devcies" has 7 letters and may
// be 2 off, "chek" only 1. "dev" is 4 away from "devices" and matches only as the start of a
// single word.
TEST(ClosestMatchTest, TyposPrefixesAndStrangers) {
  const std::vector<std::string> words = {"devices", "split", "unsplit", "check", "trace"};
  // Equally near, the word that begins with what was typed wins.
  EXPECT_EQ(ClosestMatch("of", {"on", "off", "show"}), "off");
  const SuggestionCase cases[] = {
      {"devcies", "devices"},  // swapped neighbours
      {"devices", "devices"},    {"splt", "split"},     {"unspilt", "unsplit"},
      {"chek", "check"},         {"dev", "devices"},  // the start of one word only
      {"tr", "trace"},           {"xyz", std::nullopt}, {"", std::nullopt},
      {"storage", std::nullopt},
  };
  for (const SuggestionCase& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ClosestMatch(c.word, words), c.expected);
  }
}

// A program "tool" with a plain command, a command with two subcommands and an option of its own.
// Each test gets a new one, but within a test the output streams and bound values carry over from
// one Parse to the next.
class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest() : app_("", "tool") {
    ConfigureApp(app_, "A test program.");
    CLI::App* list = AddCommand(app_, "list", "List things");
    list->add_flag("--json", json_, "JSON");
    CLI::App* trace = AddCommand(app_, "trace", "Trace");
    AddCommand(*trace, "on", "On");
    AddCommand(*trace, "off", "Off");
    app_.add_option("-f,--file", file_, "A file");
    // Exactly one command is required, so a line without any is a usage error.
    app_.require_subcommand(1);
  }

  std::optional<int> Parse(std::vector<std::string> args) {
    return ParseCommandLine(app_, std::move(args), out_, err_);
  }

  CLI::App app_;
  bool json_ = false;
  std::string file_;
  std::ostringstream out_, err_;
};

TEST_F(CommandLineTest, MistypedCommandSuggestsTheClosest) {
  EXPECT_EQ(Parse({"-f", "lsit", "lsit"}), kExitUsage);  // an option's value is skipped
  EXPECT_EQ(err_.str(),
            "tool: unknown command 'lsit'; did you mean 'list'?\n"
            "Run 'tool --help' for the commands.\n");
}

// "onn" is 1 away from "on" and 2 from "off", beyond the 1 allowed for three letters.
TEST_F(CommandLineTest, MistypedSubcommandNamesItsParent) {
  EXPECT_EQ(Parse({"trace", "onn"}), kExitUsage);
  EXPECT_EQ(err_.str(),
            "tool trace: unknown command 'onn'; did you mean 'on'?\n"
            "Run 'tool trace --help' for the commands.\n");
}

// The scan for mistyped commands passes over options, so CLI11 refuses this one. The wording
// between prefix and hint is CLI11's and is left unchecked.
TEST_F(CommandLineTest, UnknownOptionIsUsageOfTheCommand) {
  EXPECT_EQ(Parse({"list", "--jsn"}), kExitUsage);
  EXPECT_NE(err_.str().find("tool list: "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("Run 'tool list --help'"), std::string::npos) << err_.str();
}

TEST_F(CommandLineTest, HelpVersionAndGoodLines) {
  EXPECT_EQ(Parse({"--version"}), kExitOk);
  EXPECT_EQ(out_.str().rfind("tool (Tessera) ", 0), 0u) << out_.str();
  // Emptied so that the next search sees the help text alone.
  out_.str("");
  EXPECT_EQ(Parse({"help", "list"}), kExitOk);
  EXPECT_NE(out_.str().find("--json"), std::string::npos) << out_.str();
  // Parsing again makes CLI11 clear the earlier result, so "list" replaces "help" as the chosen
  // command.
  EXPECT_EQ(Parse({"list", "--json"}), std::nullopt);
  EXPECT_TRUE(json_);
  EXPECT_EQ(CommandPath(ChosenCommand(app_)), "tool list");
}

}  // namespace
}  // namespace tessera::tools
