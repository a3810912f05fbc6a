// The programs as an administrator meets them: separate processes on the
// test's machine root, each wrong input answered with its message and exit
// status, and every --json report a JSON document.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "outside/changer_sim/sim_process.h"
#include "port_client/port_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::tools {
namespace {

namespace fs = std::filesystem;

// What one finished run left behind: its exit code and both output streams in full.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// A file that can't be opened reads as an empty string, not as a failure.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Wraps text for the shell in single quotes, inside which only the single quote itself is special.
// Each one closes the quotes, adds an escaped quote and opens them again, so it's becomes
// 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs build/bin/PROGRAM with `args`, TESSERA_MACHINE set to `machine`.
Result RunProgram(const fs::path& scratch, const std::string& machine,
                  const std::vector<std::string>& command) {
  // exec puts the program in the shell's place, so the status waited for below is the program's
  // own.
  std::string line = "TESSERA_MACHINE=" + Quoted(machine) + " exec " +
                     Quoted(tessera::testing::BinPath(command[0]));
  // command[0] was used above as the program, so a command must never be empty. Each argument is
  // quoted by itself and reaches the program as one argument, whatever blanks it holds.
  for (std::size_t i = 1; i < command.size(); ++i) line += " " + Quoted(command[i]);
  // Each run truncates and refills the same two files, so two runs with one scratch folder must
  // not overlap.
  const fs::path out = scratch / "out.txt";
  const fs::path err = scratch / "err.txt";
  line += " >" + Quoted(out.string()) + " 2>" + Quoted(err.string());
  tessera::testing::Subprocess child({"/bin/sh", "-c", line});
  // The files are read only after the child has ended, when its output is complete.
  const int status = child.WaitExitCode();
  return {status, ReadFile(out), ReadFile(err)};
}

// The machine root a case runs in.
enum class Root { kGood, kMissing, kFile, kReadOnly, kForeign };

// One row of the table: a root, a command, and the status and text that must come of it. `name`
// becomes part of the test's name, so it has to be unique and made of letters and digits.
struct WrongInput {
  const char* name;
  Root root;
  std::vector<std::string> command;
  int status;
  std::string message;  // in standard error
};

class WrongInputTest : public ::testing::TestWithParam<WrongInput> {
 protected:
  // A folder of its own for each kind of root, beside the scratch files.
  std::string MachineFor(Root root) {
    // The parent folder is made for every kind, so that for kMissing just the last part of the
    // path is absent.
    const fs::path base = root_.path() / "roots";
    fs::create_directories(base);
    switch (root) {
      case Root::kGood:
        // This folder also receives the scratch files, so a kGood row can't be checked for
        // emptiness.
        return root_.path().string();
      case Root::kMissing:
        // The path is only named here, since the test later checks that it still doesn't exist.
        return (base / "missing").string();
      case Root::kFile: {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a program meets it.
        std::ofstream(base / "file") << "not a folder\n";
        return (base / "file").string();
      }
      case Root::kReadOnly:
        fs::create_directories(base / "read-only");
        // Mode 0500 lets the owner list and enter the folder but not make anything in it.
        chmod((base / "read-only").c_str(), 0500);
        return (base / "read-only").string();
      case Root::kForeign:
        fs::create_directories(base / "foreign");
        // Giving a folder away needs privileges, and the empty result tells the test to skip. The
        // user number appears again in the messages of the kForeign rows, so the two must change
        // together.
        if (chown((base / "foreign").c_str(), 12345, 12345) != 0) return "";
        return (base / "foreign").string();
    }
    return "";
  }

  tessera::testing::ScopedMachineRoot root_;
};

TEST_P(WrongInputTest, ExitsWithItsMessageAndMakesNothing) {
  const WrongInput& c = GetParam();
  const std::string machine = MachineFor(c.root);
  if (machine.empty()) GTEST_SKIP() << "a folder of another user needs root";
  // The scratch files go to the fixture's root and not to `machine`, so whatever turns up in a
  // read-only or foreign root was made by the program.
  const Result r = RunProgram(root_.path(), machine, c.command);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // The message may stand anywhere in standard error, so a row needs to give only the telling part
  // of it.
  EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << r.err;
  if (c.root == Root::kMissing) {
    EXPECT_FALSE(fs::exists(machine)) << "the root was made";
  }
  // MachineFor made these two folders empty, which is what lets a plain emptiness check stand for
  // "nothing was made".
  if (c.root == Root::kReadOnly || c.root == Root::kForeign) {
    EXPECT_TRUE(fs::is_empty(machine)) << "something was made in " << machine;
  }
}

// Status 2 goes with a command line that has to be corrected, status 1 with a well-formed one that
// the machine can't serve, such as a bad root or an address where nothing answers. An engine
// device that isn't configured counts as 2, although it takes a lookup on the machine to find out.
// The rows that expect a suggestion also fix its wording, so renaming a command means changing
// them.
const WrongInput kWrongInputs[] = {
    // tessera
    {"TesseraTypo",
     Root::kGood,
     {"tessera", "devcies"},
     2,
     "tessera: unknown command 'devcies'; did you mean 'devices'?\nRun 'tessera --help'"},
    {"TesseraSubcommandTypo",
     Root::kGood,
     {"tessera", "trace", "of"},
     2,
     "tessera trace: unknown command 'of'; did you mean 'off'?"},
    {"TesseraNoCommand", Root::kGood, {"tessera"}, 2, "A subcommand is required"},
    {"TesseraUnknownOption",
     Root::kGood,
     {"tessera", "devices", "--jsn"},
     2,
     "tessera devices: The following argument was not expected: --jsn"},
    {"TesseraSplitWithoutPart", Root::kGood, {"tessera", "split", "3"}, 2, "--part is required"},
    {"TesseraUnsplitWithoutDevice", Root::kGood, {"tessera", "unsplit"}, 2, "DEVICE is required"},
    {"TesseraBadDevice",
     Root::kGood,
     {"tessera", "unsplit", "DEVICEx"},
     2,
     "DEVICE must be a device number, not 'DEVICEx'"},
    {"TesseraEmptyMachine", Root::kGood, {"tessera", "check"}, 1,
     "nothing is configured on this machine"},
    {"TesseraMissingRoot",
     Root::kMissing,
     {"tessera", "devices"},
     1,
     "(TESSERA_MACHINE) does not exist"},
    {"TesseraRootIsAFile",
     Root::kFile,
     {"tessera", "split", "0", "--part", "1:1"},
     1,
     "is not a folder"},
    {"TesseraReadOnlyRoot", Root::kReadOnly, {"tessera", "trace", "on"}, 1, "is not writable"},
    {"TesseraForeignRoot", Root::kForeign, {"tessera", "check"}, 1, "belongs to user 12345"},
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
     "did you mean 'load'?"},
    {"ScsiNoDevice",
     Root::kGood,
     {"tessera-scsi", "load"},
     2,
     "the device is missing: give it first or with -f DEVICE"},
    {"ScsiTooFewArguments",
     Root::kGood,
     {"tessera-scsi", "load", "0:0:0:0"},
     2,
     "too few arguments; usage: tessera-scsi load [TARGET] SLOT [DRIVE]"},
    {"ScsiTooManyArguments",
     Root::kGood,
     {"tessera-scsi", "-f", "0:0:0:0", "status", "1"},
     2,
     "too many arguments; usage: tessera-scsi status [TARGET]"},
    {"ScsiBadAddress",
     Root::kGood,
     {"tessera-scsi", "status", "0:0:9"},
     2,
     "'0:0:9' is no device address"},
    {"ScsiUnknownEngineDevice",
     Root::kGood,
     {"tessera-scsi", "status", "DEVICE7"},
     2,
     "the tape engine has no device DEVICE7"},
    {"ScsiNobodyAtTheAddress",
     Root::kGood,
     {"tessera-scsi", "inquiry", "0:0:9:0"},
     1,
     "no simulated library and no SCSI generic device at 0:0:9:0"},
    {"ScsiZeroTimeout",
     Root::kGood,
     {"tessera-scsi", "--timeout", "0", "status", "0:0:0:0"},
     2,
     "--timeout"},
    {"ScsiWaitGivesUp",
     Root::kGood,
     {"tessera-scsi", "--timeout", "1", "wait", "0:0:9:0"},
     1,
     "0:0:9:0 did not answer within 1 s"},
    {"ScsiMissingRoot", Root::kMissing, {"tessera-scsi", "list"}, 1, "does not exist"},
    {"ScsiReadOnlyRoot",
     Root::kReadOnly,
     {"tessera-scsi", "status", "0:0:0:0"},
     1,
     "is not writable"},
    // tessera-engine-config
    {"EngineConfigTypo",
     Root::kGood,
     {"tessera-engine-config", "add-libary"},
     2,
     "did you mean 'add-library'?"},
    {"EngineConfigTargetOutOfRange",
     Root::kGood,
     {"tessera-engine-config", "add-library", "--target", "300", "--identification", "X"},
     2,
     "--target"},
    {"EngineConfigCleaningSlotZero",
     Root::kGood,
     {"tessera-engine-config", "add-library", "--cleaning-slot", "0", "--identification", "X"},
     2,
     "--cleaning-slot"},
    {"EngineConfigBadAddress",
     Root::kGood,
     {"tessera-engine-config", "add-library", "--address", "1:2", "--identification", "X"},
     2,
     "'1:2' is no device address"},
    {"EngineConfigForeignRoot",
     Root::kForeign,
     {"tessera-engine-config", "list"},
     1,
     "belongs to user 12345"},
    // tessera-service
    {"ServiceTypo",
     Root::kGood,
     {"tessera-service", "stats", "vhbadrv"},
     2,
     "did you mean 'status'?"},
    {"ServiceWithoutName", Root::kGood, {"tessera-service", "status"}, 2, "NAME is required"},
    {"ServiceNotInstalled",
     Root::kGood,
     {"tessera-service", "status", "vhbadrv"},
     1,
     "opening vhbadrv failed: no such service is installed (error 1060)"},
    {"ServiceMissingRoot",
     Root::kMissing,
     {"tessera-service", "status", "vhbadrv"},
     1,
     "does not exist"},
    // changer-sim
    {"SimulatorWithoutDescription", Root::kGood, {"changer-sim"}, 2, "DESCRIPTION is required"},
    {"SimulatorUnknownOption",
     Root::kGood,
     {"changer-sim", "--fualt", "x", "a.library"},
     2,
     "--fualt"},
    {"SimulatorRootIsAFile", Root::kFile, {"changer-sim", "a.library"}, 1, "is not a folder"},
    // tapeengine
    {"EngineUnknownOption", Root::kGood, {"tapeengine", "--chek"}, 2, "--chek"},
    {"EngineMissingRoot", Root::kMissing, {"tapeengine"}, 1, "does not exist"},
};

// GoogleTest finds this through the row's namespace and shows the name in its reports; without it
// a failing row would be printed as raw bytes.
void PrintTo(const WrongInput& c, std::ostream* out) { *out << c.name; }

// The row's name replaces the running number, so a single case can be picked with a filter that
// ends in, say, /TesseraTypo.
INSTANTIATE_TEST_SUITE_P(Cases, WrongInputTest, ::testing::ValuesIn(kWrongInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses one folder as machine root and scratch folder alike. What one command changes is there for
// the next command of the same test, and JsonReportsParse depends on that.
class ConventionTest : public ::testing::Test {
 protected:
  Result Tool(const std::vector<std::string>& command) {
    return RunProgram(root_.path(), root_.path().string(), command);
  }
  // The checks in here don't stop the calling test. Exceptions are turned off for the parse, so
  // text that isn't JSON is reported by the check before it and comes back as a discarded value.
  nlohmann::json Json(const std::vector<std::string>& command) {
    const Result r = Tool(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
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
    // TESSERA_VERSION is a string literal that joins its neighbours, so the whole output, line end
    // included, must match the version this test was built with.
    EXPECT_EQ(version.out, std::string(program) + " (Tessera) " TESSERA_VERSION "\n");
    for (const char* flag : {"--help", "-h"}) {
      const Result help = Tool({program, flag});
      EXPECT_EQ(help.status, 0);
      EXPECT_NE(help.out.find(std::string("Usage: ") + program + " [OPTIONS]"), std::string::npos)
          << help.out;
      EXPECT_NE(help.out.find("Exit status: 0 done"), std::string::npos) << help.out;
    }
  }
}

// Commands that only read leave an empty machine root empty.
TEST_F(ConventionTest, ReadingCommandsMakeNothing) {
  // A folder below the root, because the root itself fills with the scratch files of each run.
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
    // The status is left unchecked on purpose of the rule: `tessera check`, for one, exits with 1
    // where nothing is configured, and must still leave no trace.
    RunProgram(root_.path(), empty.string(), command);
    // The readers share the folder, so once one of them leaves something behind, those after it
    // fail too; the first failure names the command to look at.
    EXPECT_TRUE(fs::is_empty(empty));
  }
}

// Every report in JSON, on a simulated library, split, with the driver
// service installed.
TEST_F(ConventionTest, JsonReportsParse) {
  // The steps below build on each other: the library must be running before a load or a probe, its
  // sections must exist before the split, and the split comes before the reports on devices.
  changer_sim::testing::SimulatedLibrary library(
      changer_sim::testing::ExampleDescription("library-4x20.library"));
  ASSERT_TRUE(library.Start()) << library.Output();
  const auto& a = library.absl();
  // The address is put together from what the library reports, in the B:b:T:L form the tools take,
  // so no position is fixed in this test.
  const std::string address = std::to_string(a.board) + ":" + std::to_string(a.bus) + ":" +
                              std::to_string(a.id) + ":" + std::to_string(a.lun);

  nlohmann::json list = Json({"tessera-scsi", "list", "--json"});
  // The size is asserted because the next lines take the first element.
  ASSERT_EQ(list["devices"].size(), 1u) << list;
  EXPECT_EQ(list["devices"][0]["address"], address);
  EXPECT_EQ(list["devices"][0]["type"], "medium changer");

  nlohmann::json inquiry = Json({"tessera-scsi", "inquiry", address, "--json"});
  EXPECT_EQ(inquiry["vendor"], "SIMLIB");
  EXPECT_EQ(inquiry["type_name"], "medium changer");

  // Moves slot 3 into drive 1; the status report must then show drive 1 full, with 3 as its
  // source.
  ASSERT_EQ(Tool({"tessera-scsi", "load", address, "3", "1"}).status, 0);
  nlohmann::json status = Json({"tessera-scsi", "-f", address, "status", "--json"});
  // The checks sit inside the loop, so without this flag a report that lacks drive 1 would pass.
  bool drive_seen = false;
  for (const auto& e : status["elements"]) {
    if (e["type"] == "drive" && e["number"] == 1) {
      drive_seen = true;
      EXPECT_TRUE(e["full"].get<bool>());
      EXPECT_EQ(e["source_slot"], 3);  // slots as status numbers them, from 1
    }
    // An element's number and its address are different things: slot number 1 sits at element
    // address 0x20 in this library.
    if (e["type"] == "slot" && e["number"] == 1) {
      EXPECT_EQ(e["address"], 0x20);
    }
  }
  EXPECT_TRUE(drive_seen) << status;

  nlohmann::json mode = Json({"tessera-scsi", "mode-sense", address, "--json"});
  ASSERT_EQ(mode["pages"].size(), 1u) << mode;
  EXPECT_EQ(mode["pages"][0]["drives"]["count"], 4);

  ASSERT_EQ(Tool({"tessera-engine-config", "add-library", "--address", address, "--probe",
                  "--cleaning-slot", "20"})
                .status,
            0);
  nlohmann::json sections = Json({"tessera-engine-config", "list", "--json"});
  // The library's own section comes first and reserves device numbers 1 to 4 for its drives, which
  // makes five sections in all. The split below names its drives by these numbers.
  ASSERT_EQ(sections["sections"].size(), 5u) << sections;
  EXPECT_EQ(sections["sections"][0]["reserved_drives"], "1,2,3,4");

  // Each part reads DRIVES:SLOTS, so this asks for two parts with two drives and ten slots apiece.
  // The seven devices counted next are the five from before and two more.
  ASSERT_EQ(Tool({"tessera", "split", "DEVICE0", "--part", "1,2:10", "--part", "3,4:10"}).status,
            0);
  nlohmann::json devices = Json({"tessera", "devices", "--json"});
  EXPECT_EQ(devices["devices"].size(), 7u);
  EXPECT_EQ(devices["devices"][0]["cleaning_slot"], 20);  // physical, from 1
  nlohmann::json check = Json({"tessera", "check", "--json"});
  EXPECT_TRUE(check["complete"].get<bool>()) << check;
  // The setting has to outlast the process that made it, since a second process reads it back.
  ASSERT_EQ(Tool({"tessera", "trace", "on"}).status, 0);
  EXPECT_TRUE(Json({"tessera", "trace", "show", "--json"})["on"].get<bool>());

  // This call runs in the test's own process, and tessera-service must then find the service from
  // another. Installing doesn't start it, hence the state "stopped".
  ASSERT_TRUE(InstallRemoteDevicePortDriver());
  nlohmann::json service = Json({"tessera-service", "status", "vhbadrv", "--json"});
  EXPECT_EQ(service["service"], "vhbadrv");
  EXPECT_EQ(service["state"], "stopped");
}

}  // namespace
}  // namespace tessera::tools
