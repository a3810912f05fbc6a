// The programs as an administrator meets them: separate processes on the
// test's machine root, each wrong input answered with its message and exit
// status, and every --json report a JSON document.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "outside/changer_sim/sim_process.h"
#include "port_client/port_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::tools {
namespace {

// Sanitizer builds leave the benchmark out.
#ifdef TESSERA_BENCHMARKS_BUILT
constexpr bool kBenchmarksBuilt = true;
#else
// The tests read this constant at run time, so the tessera-bench entries stay compiled in and are
// skipped where the program was not built.
constexpr bool kBenchmarksBuilt = false;
#endif

namespace fs = std::filesystem;

// What one program run left behind. The status is that of WaitExitCode: a program killed by signal
// 11 gives 128 + 11 = 139, which cannot be mistaken for the 1 or 2 the cases expect.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as "", the same as an empty one, so a run that wrote no
// output file shows up as empty text and not as an error here.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Makes one shell word of any text, as the command line goes through /bin/sh. Single quotes keep
// spaces, $ and parentheses literal; an empty text becomes '' and still counts as an argument.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs build/bin/PROGRAM with `args`, TESSERA_MACHINE set to `machine`
// and the variables `environment` sets ("NAME=value ...", unquoted).
Result RunProgram(const fs::path& scratch, const std::string& machine,
                  const std::vector<std::string>& command, const std::string& environment = "") {
  // The assignments hold for this program only and override the TESSERA_MACHINE that
  // ScopedMachineRoot exported. `environment` is split by the shell, so a value with a space in it
  // would break apart. exec replaces the shell by the program, so the process waited for is the
  // program itself.
  std::string line = environment + " TESSERA_MACHINE=" + Quoted(machine) + " exec " +
                     Quoted(tessera::testing::BinPath(command[0]));
  for (std::size_t i = 1; i < command.size(); ++i) line += " " + Quoted(command[i]);
  // Both names are the same for each run in a scratch folder, and the redirection truncates them.
  // Two runs must therefore not overlap in one folder; the texts are copied into the Result before
  // the next run starts.
  const fs::path out = scratch / "out.txt";
  const fs::path err = scratch / "err.txt";
  line += " >" + Quoted(out.string()) + " 2>" + Quoted(err.string());
  // Subprocess can send its output to one file only; the shell's redirections keep standard output
  // and standard error apart.
  tessera::testing::Subprocess child({"/bin/sh", "-c", line});
  const int status = child.WaitExitCode();
  // Read only after the wait above, when the program has ended and its output is complete.
  return {status, ReadFile(out), ReadFile(err)};
}

// The machine root a case runs in.
enum class Root { kGood, kMissing, kFile, kReadOnly, kForeign };

// One row of the table below: the command to run, the root to run it in and the answer expected.
// command[0] is the program's name under build/bin and the rest are its arguments, unquoted, since
// RunProgram quotes them.
struct WrongInput {
  const char* name;
  Root root;
  std::vector<std::string> command;
  int status;
  std::string first_line;  // of standard error, exactly; {root} stands for the machine root
  // Rows that leave it out add nothing. DevsetupWithoutDisplay empties the display variables with
  // it, so that the result does not depend on a desktop session around the suite.
  std::string environment = "";
};

// Without a newline find gives npos, and substr then returns the whole text; an empty text stays
// empty.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// GoogleTest makes a new fixture for each row, so each case starts with a machine root of its own
// and sees nothing of the case before it.
class WrongInputTest : public ::testing::TestWithParam<WrongInput> {
 protected:
  // A folder of its own for each kind of root, beside the scratch files.
  std::string MachineFor(Root root) {
    // The special roots lie one level below the scratch folder, so out.txt and err.txt of
    // RunProgram never land in them and the check for an empty folder sees only what the program
    // made.
    const fs::path base = root_.path() / "roots";
    fs::create_directories(base);
    switch (root) {
      case Root::kGood:
        // Here the machine root is the scratch folder itself, which already holds "roots" and the
        // output files; that is why the test does not ask whether a good root stayed empty.
        return root_.path().string();
      case Root::kMissing:
        // Only the path is built. The folder must not exist before the run, or the message about a
        // missing root would not come.
        return (base / "missing").string();
      case Root::kFile: {
        // The temporary stream closes at the end of the statement, so the file is on its path
        // before the program starts.
        std::ofstream(base / "file") << "not a folder\n";
        return (base / "file").string();
      }
      case Root::kReadOnly:
        fs::create_directories(base / "read-only");
        // Mode 0500 grants reading and entering but no writing. The empty folder can still be
        // removed at the end, since that takes write permission on its parent.
        chmod((base / "read-only").c_str(), 0500);
        return (base / "read-only").string();
      case Root::kForeign:
        fs::create_directories(base / "foreign");
        // Giving a folder to another user takes privileges. Where chown fails the empty string
        // tells the test to skip; where it works, 12345 is the user number the expected messages
        // name.
        if (chown((base / "foreign").c_str(), 12345, 12345) != 0) return "";
        return (base / "foreign").string();
    }
    return "";
  }

  tessera::testing::ScopedMachineRoot root_;
};

// Runs one row and checks four things: the exit status, the exact first line of standard error,
// how long the message is, and, for the roots where it can be told, that the program left nothing
// behind.
TEST_P(WrongInputTest, ExitsWithItsMessageAndMakesNothing) {
  const WrongInput& c = GetParam();
  // Decided before a machine is made or a program started, as there would be no tessera-bench to
  // run. The test for an empty command must come before front(), which needs an element.
  if (!kBenchmarksBuilt && !c.command.empty() && c.command.front() == "tessera-bench") {
    GTEST_SKIP() << "this build has no benchmarks";
  }
  const std::string machine = MachineFor(c.root);
  if (machine.empty()) GTEST_SKIP() << "a folder of another user needs root";
  const Result r = RunProgram(root_.path(), machine, c.command, c.environment);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  std::string expected = c.first_line;
  // Puts the real path in for the 6 characters of "{root}". With a machine of /tmp/m,
  // "{root}/registry.db" becomes "/tmp/m/registry.db". Only the first {root} of a line is
  // replaced, so a row may hold it once.
  if (const std::size_t at = expected.find("{root}"); at != std::string::npos) {
    expected.replace(at, 6, machine);
  }
  EXPECT_EQ(FirstLine(r.err), expected) << r.err;
  // One line and a hint, never the whole help.
  EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  // MachineFor made the parent folder but not this one, so if it exists now the program created
  // it.
  if (c.root == Root::kMissing) {
    EXPECT_FALSE(fs::exists(machine)) << "the root was made";
  }
  // Both folders were made empty by MachineFor, so any entry in them comes from the program. A
  // refusal has to come before the first file is made, not after.
  if (c.root == Root::kReadOnly || c.root == Root::kForeign) {
    EXPECT_TRUE(fs::is_empty(machine)) << "something was made in " << machine;
  }
}

// The rows, grouped by program. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores. Status 2 goes with a command line the program does
// not accept, which includes a DEVICEn the machine does not have; status 1 goes with a command
// that was understood but could not be carried out. A message is compared to the letter, so a
// changed wording in a program must be changed here too.
const WrongInput kWrongInputs[] = {
    // tessera
    {"TesseraTypo",
     Root::kGood,
     {"tessera", "devcies"},
     2,
     "tessera: unknown command 'devcies'; did you mean 'devices'?"},
    {"TesseraSubcommandTypo",
     Root::kGood,
     {"tessera", "trace", "of"},
     2,
     "tessera trace: unknown command 'of'; did you mean 'off'?"},
    {"TesseraNoCommand", Root::kGood, {"tessera"}, 2, "tessera: A subcommand is required"},
    {"TesseraUnknownOption",
     Root::kGood,
     {"tessera", "devices", "--jsn"},
     2,
     "tessera devices: The following argument was not expected: --jsn"},
    {"TesseraSplitWithoutPart",
     Root::kGood,
     {"tessera", "split", "3"},
     2,
     "tessera split: --part is required"},
    {"TesseraUnsplitWithoutDevice",
     Root::kGood,
     {"tessera", "unsplit"},
     2,
     "tessera unsplit: DEVICE is required"},
    {"TesseraBadDevice",
     Root::kGood,
     {"tessera", "unsplit", "DEVICEx"},
     2,
     "tessera unsplit: DEVICE must be a device number, not 'DEVICEx'"},
    {"TesseraEmptyMachine",
     Root::kGood,
     {"tessera", "check"},
     1,
     "tessera check: nothing is configured on this machine: {root}/registry.db does "
     "not exist"},
    {"TesseraMissingRoot",
     Root::kMissing,
     {"tessera", "devices"},
     1,
     "tessera devices: the machine root {root} (TESSERA_MACHINE) does not exist; make "
     "it, or set TESSERA_MACHINE to the machine's folder"},
    {"TesseraRootIsAFile",
     Root::kFile,
     {"tessera", "split", "0", "--part", "1:1"},
     1,
     "tessera split: the machine root {root} (TESSERA_MACHINE) is not a folder"},
    {"TesseraReadOnlyRoot",
     Root::kReadOnly,
     {"tessera", "trace", "on"},
     1,
     "tessera trace: the machine root {root} (TESSERA_MACHINE) is not writable"},
    {"TesseraForeignRoot",
     Root::kForeign,
     {"tessera", "check"},
     1,
     "tessera check: permission denied: the machine root {root} (TESSERA_MACHINE) "
     "belongs to user 12345, not to this user (0); root uses only its own machine "
     "roots and shared ones"},
    // tessera-scsi
    {"ScsiTypo",
     Root::kGood,
     {"tessera-scsi", "stauts", "0:0:0:0"},
     2,
     "tessera-scsi: unknown command 'stauts'; did you mean 'status'?"},
    {"ScsiTypoAfterDeviceOption",
     Root::kGood,
     {"tessera-scsi", "-f", "0:0:0:0", "lod", "1"},
     2,
     "tessera-scsi: unknown command 'lod'; did you mean 'load'?"},
    {"ScsiNoDevice",
     Root::kGood,
     {"tessera-scsi", "load"},
     2,
     "tessera-scsi: the device is missing: give it first or with -f DEVICE"},
    {"ScsiTooFewArguments",
     Root::kGood,
     {"tessera-scsi", "load", "0:0:0:0"},
     2,
     "tessera-scsi: too few arguments; usage: tessera-scsi load [TARGET] SLOT [DRIVE]"},
    {"ScsiTooManyArguments",
     Root::kGood,
     {"tessera-scsi", "-f", "0:0:0:0", "status", "1"},
     2,
     "tessera-scsi: too many arguments; usage: tessera-scsi status [TARGET]"},
    {"ScsiBadAddress",
     Root::kGood,
     {"tessera-scsi", "status", "0:0:9"},
     2,
     "tessera-scsi: '0:0:9' is no device address; give B:b:T:L (board, bus, target, "
     "LUN, as 'tessera-scsi list' prints it), DEVICEn or n (the tape engine's device "
     "n), or virtual:PORT:TARGET"},
    {"ScsiUnknownEngineDevice",
     Root::kGood,
     {"tessera-scsi", "status", "DEVICE7"},
     2,
     "tessera-scsi: the tape engine has no device DEVICE7 (nothing is configured on "
     "this machine)"},
    {"ScsiNobodyAtTheAddress",
     Root::kGood,
     {"tessera-scsi", "inquiry", "0:0:9:0"},
     1,
     "tessera-scsi: no device at 0:0:9:0: no simulated library and no SCSI generic "
     "device answers there ('tessera-scsi list' shows the devices)"},
    {"ScsiZeroTimeout",
     Root::kGood,
     {"tessera-scsi", "--timeout", "0", "status", "0:0:0:0"},
     2,
     "tessera-scsi status: --timeout: Value 0 not in range 1 to 86400"},
    {"ScsiWaitGivesUp",
     Root::kGood,
     {"tessera-scsi", "--timeout", "1", "wait", "0:0:9:0"},
     1,
     "tessera-scsi: 0:0:9:0 did not answer within 1 s (no device at 0:0:9:0: no "
     "simulated library and no SCSI generic device answers there ('tessera-scsi list' "
     "shows the devices))"},
    {"ScsiMissingRoot",
     Root::kMissing,
     {"tessera-scsi", "list"},
     1,
     "tessera-scsi: the machine root {root} (TESSERA_MACHINE) does not exist; make "
     "it, or set TESSERA_MACHINE to the machine's folder"},
    {"ScsiReadOnlyRoot",
     Root::kReadOnly,
     {"tessera-scsi", "status", "0:0:0:0"},
     1,
     "tessera-scsi: the machine root {root} (TESSERA_MACHINE) is not writable"},
    // tessera-engine-config
    {"EngineConfigTypo",
     Root::kGood,
     {"tessera-engine-config", "add-libary"},
     2,
     "tessera-engine-config: unknown command 'add-libary'; did you mean 'add-library'?"},
    {"EngineConfigTargetOutOfRange",
     Root::kGood,
     {"tessera-engine-config", "add-library", "--target", "300", "--identification", "X"},
     2,
     "tessera-engine-config add-library: --target: Value 300 not in range 0 to 255"},
    {"EngineConfigCleaningSlotZero",
     Root::kGood,
     {"tessera-engine-config", "add-library", "--cleaning-slot", "0", "--identification", "X"},
     2,
     "tessera-engine-config add-library: --cleaning-slot: Value 0 not in range 1 to "
     "65535"},
    {"EngineConfigBadAddress",
     Root::kGood,
     {"tessera-engine-config", "add-library", "--address", "1:2", "--identification", "X"},
     2,
     "tessera-engine-config add-library: '1:2' is no device address; give B:b:T:L "
     "(board, bus, target, LUN, as 'tessera-scsi list' prints it), DEVICEn or n (the "
     "tape engine's device n), or virtual:PORT:TARGET"},
    {"EngineConfigForeignRoot",
     Root::kForeign,
     {"tessera-engine-config", "list"},
     1,
     "tessera-engine-config: permission denied: the machine root {root} "
     "(TESSERA_MACHINE) belongs to user 12345, not to this user (0); root uses only "
     "its own machine roots and shared ones"},
    // tessera-service
    {"ServiceTypo",
     Root::kGood,
     {"tessera-service", "stats", "vhbadrv"},
     2,
     "tessera-service: unknown command 'stats'; did you mean 'status'?"},
    {"ServiceWithoutName",
     Root::kGood,
     {"tessera-service", "status"},
     2,
     "tessera-service status: NAME is required"},
    {"ServiceNotInstalled",
     Root::kGood,
     {"tessera-service", "status", "vhbadrv"},
     1,
     "tessera-service: opening vhbadrv failed: no such service is installed (error "
     "1060)"},
    {"ServiceMissingRoot",
     Root::kMissing,
     {"tessera-service", "status", "vhbadrv"},
     1,
     "tessera-service: the machine root {root} (TESSERA_MACHINE) does not exist; make "
     "it, or set TESSERA_MACHINE to the machine's folder"},
    // changer-sim
    {"SimulatorWithoutDescription",
     Root::kGood,
     {"changer-sim"},
     2,
     "changer-sim: DESCRIPTION is required"},
    {"SimulatorUnknownOption",
     Root::kGood,
     {"changer-sim", "--fualt", "x", "a.library"},
     2,
     "changer-sim: The following arguments were not expected: a.library --fualt"},
    {"SimulatorRootIsAFile",
     Root::kFile,
     {"changer-sim", "a.library"},
     1,
     "changer-sim: the machine root {root} (TESSERA_MACHINE) is not a folder"},
    // tapeengine
    {"EngineUnknownOption",
     Root::kGood,
     {"tapeengine", "--chek"},
     2,
     "tapeengine: The following argument was not expected: --chek"},
    {"EngineMissingRoot",
     Root::kMissing,
     {"tapeengine"},
     1,
     "tapeengine: the machine root {root} (TESSERA_MACHINE) does not exist; make it, "
     "or set TESSERA_MACHINE to the machine's folder"},
    // the programs that parse their few options themselves
    {"ExportUnknownOption",
     Root::kGood,
     {"tessera-export", "--bogus"},
     2,
     "tessera-export: unknown option --bogus"},
    {"SgUnknownOption",
     Root::kGood,
     {"tessera-sg", "--bogus"},
     2,
     "tessera-sg: unknown option '--bogus'"},
    {"SgNoProgram", Root::kGood, {"tessera-sg"}, 2, "tessera-sg: the program to run is missing"},
    {"TcmuUnknownOption",
     Root::kGood,
     {"tessera-tcmu", "--bogus"},
     2,
     "tessera-tcmu: unknown option '--bogus'"},
    {"DriverUnknownOption",
     Root::kGood,
     {"vhbadrv", "--bogus"},
     2,
     "vhbadrv: unknown option '--bogus'"},
    {"SetupUnknownOption",
     Root::kGood,
     {"tessera-setup", "--bogus"},
     2,
     "tessera-setup: unknown option --bogus"},
    {"SetupWithoutHostProduct",
     Root::kGood,
     {"tessera-setup", "check"},
     1,
     "tessera-setup: AllowInstall refused: the host product this option extends is not "
     "registered on this machine; register it with 'tessera-setup register-host --home DIR' "
     "(DIR the folder of libpartcfg.so; the package does this itself), then run the command "
     "again (result 4099)"},
    {"DevsetupUnknownOption",
     Root::kGood,
     {"devsetup", "--bogus"},
     2,
     "devsetup: unknown option '--bogus'"},
    {"DevsetupWithoutDisplay",
     Root::kGood,
     {"devsetup"},
     1,
     "devsetup: no display to show the wizard on: DISPLAY (or WAYLAND_DISPLAY) is not set. Run "
     "it in a graphical session, or with QT_QPA_PLATFORM=offscreen for --screenshot.",
     "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM="},
    {"SimulatorUnknownOptionAlone",
     Root::kGood,
     {"changer-sim", "--bogus"},
     2,
     "changer-sim: unknown option --bogus"},
    {"BenchUnknownOption",
     Root::kGood,
     {"tessera-bench", "--bogus"},
     2,
     "tessera-bench: The following argument was not expected: --bogus"},
    // missing prerequisites, in words
    {"ScsiNoDeviceThere",
     Root::kGood,
     {"tessera-scsi", "status", "0:0:9:0"},
     1,
     "tessera-scsi: no device at 0:0:9:0: no simulated library and no SCSI generic device "
     "answers there ('tessera-scsi list' shows the devices)"},
    {"ScsiVirtualChangerWithoutEngine",
     Root::kGood,
     {"tessera-scsi", "status", "virtual:1:0"},
     1,
     "tessera-scsi: the tape engine is not running, so virtual:1:0 has no virtual adapter to "
     "answer it; start it with 'tessera-tapeengine' (the installed service: 'systemctl start "
     "tessera-tapeengine'; in a build: build/bin/tapeengine)"},
    {"EngineConfigNothingAnswers",
     Root::kGood,
     {"tessera-engine-config", "add-library", "--address", "0:0:9:0", "--probe"},
     1,
     "tessera-engine-config: 0:0:9:0: the device does not answer INQUIRY"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WrongInput. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const WrongInput& c, std::ostream* out) { *out << c.name; }

// The table is read while the globals of this file are initialized, in the order they are defined,
// so this must stay below kWrongInputs. The lambda names a case after its row instead of its
// index, for example Cases/WrongInputTest.ExitsWithItsMessageAndMakesNothing/TesseraTypo.
INSTANTIATE_TEST_SUITE_P(Cases, WrongInputTest, ::testing::ValuesIn(kWrongInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Tests that run several programs in turn on one machine root: what one command saves, the next
// one finds. The root is new for each test.
class ConventionTest : public ::testing::Test {
 protected:
  Result Tool(const std::vector<std::string>& command) {
    return RunProgram(root_.path(), root_.path().string(), command);
  }
  // Runs a command that must succeed and returns its standard output parsed. It uses EXPECT
  // because ASSERT returns without a value and does not compile in a function that returns one.
  nlohmann::json Json(const std::vector<std::string>& command) {
    const Result r = Tool(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    // With exceptions off, text that is no JSON gives a discarded value instead of a throw; the
    // check above has then already recorded the failure with the text.
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  tessera::testing::ScopedMachineRoot root_;
};

TEST_F(ConventionTest, EveryProgramHasVersionAndHelp) {
  for (const char* program : {"tessera", "tessera-scsi", "tessera-engine-config", "tessera-service",
                              "changer-sim", "tapeengine"}) {
    SCOPED_TRACE(program);
    const Result version = Tool({program, "--version"});
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so the version is one line and nothing else. The literals
    // around TESSERA_VERSION join only because the macro is a string literal itself.
    EXPECT_EQ(version.out, std::string(program) + " (Tessera) " TESSERA_VERSION "\n");
    for (const char* flag : {"--help", "-h"}) {
      const Result help = Tool({program, flag});
      EXPECT_EQ(help.status, 0);
      // The usage line has to name the program as it was called, for example "Usage: tessera
      // [OPTIONS]".
      EXPECT_NE(help.out.find(std::string("Usage: ") + program + " [OPTIONS]"), std::string::npos)
          << help.out;
      EXPECT_NE(help.out.find("Exit status: 0 done"), std::string::npos) << help.out;
    }
  }
}

// The programs that parse their few options themselves: the same version
// line, and a help that help2man reads (a usage line naming the program).
TEST_F(ConventionTest, EveryOtherProgramHasVersionAndHelp) {
  for (const char* program : {"tessera-export", "tessera-sg", "tessera-tcmu", "vhbadrv",
                              "tessera-setup", "devsetup", "tessera-bench"}) {
    SCOPED_TRACE(program);
    // The string_view compares the characters; == on two const char pointers would compare
    // addresses.
    if (std::string_view(program) == "tessera-bench" && !kBenchmarksBuilt) continue;
    const Result version = Tool({program, "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string(program) + " (Tessera) " TESSERA_VERSION "\n");
    const Result help = Tool({program, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    // The newline in front lets a usage line at the very start of the help match "\nusage: " like
    // one further down.
    std::string lower = "\n" + help.out;
    // Lower case makes "Usage:" and "usage:" equal; the program names are lower case already. The
    // parameter is unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("\nusage: " + std::string(program)), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  }
}

// A model the changer list does not know, on the simulator: its counts come
// from the library, the probe and the split say so, the plan of --dry-run is
// what the split then makes, and a dry run saves nothing.
TEST_F(ConventionTest, AModelTheChangerListDoesNotKnowIsSplitByItsOwnCounts) {
  // The 20 storage slots begin at element 0x20, so the last is 0x20 + 19 = 0x33, where the
  // cleaning cartridge lies. That is physical slot 20, the number given to --cleaning-slot below.
  changer_sim::testing::SimulatedLibrary library(
      "vendor ACME\nproduct LIB\nrevision 1.00\nserial LIB-0001\ntransport 1 0x0000\n"
      "data_transfer 4 0x0001\nimport_export 2 0x0010\nstorage 20 0x0020\n"
      "cleaning 0x0033 CLN001L1\n");
  ASSERT_TRUE(library.Start()) << library.Output();
  // The address in the B:b:T:L form the tools take, put together from the library's own values, so
  // the test does not rely on a fixed board number.
  const auto& a = library.absl();
  const std::string address = std::to_string(a.board) + ":" + std::to_string(a.bus) + ":" +
                              std::to_string(a.id) + ":" + std::to_string(a.lun);
  // Despite its name, --probe does not only look: the command also adds the library to the
  // configuration, which the device list below and the split build on.
  const Result probe = Tool({"tessera-engine-config", "add-library", "--address", address,
                             "--probe", "--cleaning-slot", "20"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("  the changer list does not know this model: slots counted from the "
                           "library: 20, drives: 4, mail slots: 2\n"),
            std::string::npos)
      << probe.out;
  nlohmann::json devices = Json({"tessera", "devices", "--json"});
  // One changer and its 4 drives. The changer comes first, as DEVICE0, which is why the split
  // below names device 0.
  ASSERT_EQ(devices["devices"].size(), 5u) << devices;
  // The count includes the cleaning slot, so 19 slots are left to share out.
  EXPECT_EQ(devices["devices"][0]["slots"], 20);
  EXPECT_EQ(devices["devices"][0]["cleaning_slot"], 20);
  EXPECT_EQ(devices["devices"][1]["kind"], "tape-drive") << "as the table calls it";
  EXPECT_NE(Tool({"tessera", "devices"}).out.find("tape-drive"), std::string::npos);

  // A part is written DRIVES:SLOTS. "1,2:10" takes drives 1 and 2 with 10 slots, "3,4:9" drives 3
  // and 4 with 9; together 10 + 9 = 19, just what is left beside the cleaning slot.
  const std::vector<std::string> split = {"tessera", "split",  "0",    "--part",
                                          "1,2:10",  "--part", "3,4:9"};
  // Nineteen slots besides the cleaning slot: twenty are too many.
  const Result too_many =
      Tool({"tessera", "split", "0", "--part", "1,2:10", "--part", "3,4:10", "--dry-run"});
  // The limit applies to a dry run as well, so a plan that is printed is not one the split would
  // refuse for its size.
  EXPECT_EQ(too_many.status, 1);
  EXPECT_EQ(FirstLine(too_many.err),
            "tessera split: the parts take 20 slots; DEVICE0 has 19 besides its cleaning slot "
            "(physical slot 20, shared by all parts). Nothing was saved.");

  // A copy of the same arguments, so the dry run and the real split differ in nothing but the
  // flag.
  std::vector<std::string> dry = split;
  dry.push_back("--dry-run");
  const Result plan = Tool(dry);
  ASSERT_EQ(plan.status, 0) << plan.err;
  // DEVICE0 to DEVICE4 are taken, so the new libraries are 5 and 6. The slots are dealt out in the
  // order of the parts: the first 10 are 1-10, the next 9 are 11-19, and slot 20 belongs to both.
  // The same text is expected from the plan and from the split.
  const std::string lines =
      "  DEVICE5 at 1:0:0:0: drives 1,2; physical slots 1-10 and the cleaning slot (physical "
      "slot 20)\n"
      "  DEVICE6 at 1:0:1:0: drives 3,4; physical slots 11-19 and the cleaning slot (physical "
      "slot 20)\n";
  // Compared as a whole, with its padding: the vendor fills 8 characters and the product 16, the
  // widths these fields have in INQUIRY data.
  EXPECT_EQ(plan.out,
            "The changer list does not know this model: slots counted from the library: 20, "
            "drives: 4.\nDry run: DEVICE0 (ACME    LIB             1.00) would be split into 2 "
            "virtual libraries:\n" +
                lines + "Nothing was saved.\n");
  // The complete report must equal the one taken before the dry run, not just its number of
  // devices.
  EXPECT_EQ(Json({"tessera", "devices", "--json"}), devices) << "the dry run saved something";

  const Result made = Tool(split);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("slots counted from the library: 20"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("is split into 2 virtual libraries:\n" + lines), std::string::npos)
      << "the split is the plan\n"
      << made.out;
  nlohmann::json after = Json({"tessera", "devices", "--json"});
  // The 5 devices from before stay and the 2 virtual libraries are added: 5 + 2 = 7. Index 6 is
  // the second part, with the slots 11 to 19 the plan gave it.
  ASSERT_EQ(after["devices"].size(), 7u) << after;
  EXPECT_EQ(after["devices"][6]["first_slot"], 11);
  EXPECT_EQ(after["devices"][6]["last_slot"], 19);
}

// Commands that only read leave an empty machine root empty.
TEST_F(ConventionTest, ReadingCommandsMakeNothing) {
  // A folder below the scratch folder, because RunProgram writes out.txt and err.txt to the
  // scratch folder and the root itself would therefore never be empty.
  const fs::path empty = root_.path() / "empty";
  fs::create_directories(empty);
  const std::vector<std::vector<std::string>> readers = {
      {"tessera", "devices"},
      {"tessera", "check"},
      {"tessera", "trace", "show"},
      {"tessera-scsi", "list"},
      {"tessera-engine-config", "list"},
      {"tessera-scsi", "status", "DEVICE0"},
  };
  for (const auto& command : readers) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    // The result is left unchecked on purpose of the test's subject: some of these commands fail
    // on an empty machine, as "tessera check" does with status 1 in the table above, and must make
    // nothing then either.
    RunProgram(root_.path(), empty.string(), command);
    // Checked after each command, so the trace names the one that made something.
    EXPECT_TRUE(fs::is_empty(empty));
  }
}

// Every report in JSON, on a simulated library, split, with the driver
// service installed.
TEST_F(ConventionTest, JsonReportsParse) {
  changer_sim::testing::SimulatedLibrary library(
      changer_sim::testing::ExampleDescription("library-4x20.library"));
  ASSERT_TRUE(library.Start()) << library.Output();
  const auto& a = library.absl();
  const std::string address = std::to_string(a.board) + ":" + std::to_string(a.bus) + ":" +
                              std::to_string(a.id) + ":" + std::to_string(a.lun);

  nlohmann::json list = Json({"tessera-scsi", "list", "--json"});
  // The exact count relies on ScopedMachineRoot, which gives the tools an empty sysfs tree unless
  // one was named before; the real SCSI devices of the host would add to it.
  ASSERT_EQ(list["devices"].size(), 1u) << list;
  EXPECT_EQ(list["devices"][0]["address"], address);
  EXPECT_EQ(list["devices"][0]["type"], "medium changer");

  nlohmann::json inquiry = Json({"tessera-scsi", "inquiry", address, "--json"});
  EXPECT_EQ(inquiry["vendor"], "SIMLIB");
  EXPECT_EQ(inquiry["type_name"], "medium changer");

  // Moves the cartridge of slot 3 into drive 1, so that the status report below has a full drive
  // with a known source to show.
  ASSERT_EQ(Tool({"tessera-scsi", "load", address, "3", "1"}).status, 0);
  // Here the device is given with -f in front of the command, while the inquiry above takes it as
  // an argument; both forms reach the same library.
  nlohmann::json status = Json({"tessera-scsi", "-f", address, "status", "--json"});
  // The checks in the loop run only when drive 1 is in the report. Without this flag an empty
  // element list would pass them unseen.
  bool drive_seen = false;
  for (const auto& e : status["elements"]) {
    if (e["type"] == "drive" && e["number"] == 1) {
      drive_seen = true;
      EXPECT_TRUE(e["full"].get<bool>());
      EXPECT_EQ(e["source_slot"], 3);  // slots as status numbers them, from 1
    }
    if (e["type"] == "slot" && e["number"] == 1) {
      // The report carries two numbers for a slot: its place counted from 1 and its element
      // address in the library. Slot 1 is element 0x20, which stands in the JSON as 32.
      EXPECT_EQ(e["address"], 0x20);
    }
  }
  EXPECT_TRUE(drive_seen) << status;

  nlohmann::json mode = Json({"tessera-scsi", "mode-sense", address, "--json"});
  ASSERT_EQ(mode["pages"].size(), 1u) << mode;
  EXPECT_EQ(mode["pages"][0]["drives"]["count"], 4);

  // Has to come before the list and the split, which work on the configuration it saves.
  ASSERT_EQ(Tool({"tessera-engine-config", "add-library", "--address", address, "--probe",
                  "--cleaning-slot", "20"})
                .status,
            0);
  nlohmann::json sections = Json({"tessera-engine-config", "list", "--json"});
  // One section for the library and one for each of its 4 drives. The library's section comes
  // first and names its drives as one string, not as an array.
  ASSERT_EQ(sections["sections"].size(), 5u) << sections;
  EXPECT_EQ(sections["sections"][0]["reserved_drives"], "1,2,3,4");

  // Names the library as DEVICE0, where the test above writes just 0. The parts again take 10 + 9
  // = 19 slots beside the cleaning slot.
  ASSERT_EQ(Tool({"tessera", "split", "DEVICE0", "--part", "1,2:10", "--part", "3,4:9"}).status, 0);
  nlohmann::json devices = Json({"tessera", "devices", "--json"});
  EXPECT_EQ(devices["devices"].size(), 7u);
  EXPECT_EQ(devices["devices"][0]["cleaning_slot"], 20);  // physical, from 1
  nlohmann::json check = Json({"tessera", "check", "--json"});
  EXPECT_TRUE(check["complete"].get<bool>()) << check;
  // Switched on first, so that the report has to show a changed value and not merely the state of
  // a new machine.
  ASSERT_EQ(Tool({"tessera", "trace", "on"}).status, 0);
  EXPECT_TRUE(Json({"tessera", "trace", "show", "--json"})["on"].get<bool>());

  // Without this the status command would fail, as the row ServiceNotInstalled expects. Installing
  // does not start the service, so the report says "stopped" and the test leaves no driver
  // running.
  ASSERT_TRUE(InstallRemoteDevicePortDriver());
  nlohmann::json service = Json({"tessera-service", "status", "vhbadrv", "--json"});
  EXPECT_EQ(service["service"], "vhbadrv");
  EXPECT_EQ(service["state"], "stopped");
}

}  // namespace
}  // namespace tessera::tools
