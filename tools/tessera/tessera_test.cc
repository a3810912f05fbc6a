// The `tessera` command as an administrator runs it: a separate process on
// the test's machine, against the real registry.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_api/test_machine.h"
#include "config_store/registry_names.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_client/port_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::cli {
namespace {

using partcfg::testing::ExportKey;
using partcfg::testing::ExportTapeEngine;

// One finished run. The two streams are kept apart, so that a test can tell a report on standard
// output from a refusal on standard error.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// text match and not as an error here.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

using partcfg::testing::kLibraryA;

class TesseraTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.Start(); }

  // Goes through /bin/sh to send the two streams to two files. Each argument stands in single
  // quotes, which keeps the shell from splitting or expanding it; an argument must therefore hold
  // no single quote itself.
  Result Run(const std::vector<std::string>& args) {
    // With exec the shell is replaced by the command, so the status waited for below is the
    // command's own.
    std::string command = "exec '" + tessera::testing::BinPath("tessera") + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    const std::filesystem::path out = root_.path() / "out.txt";
    const std::filesystem::path err = root_.path() / "err.txt";
    // A plain > empties both files first, so a test that calls Run several times sees only the
    // latest run's text in each Result.
    command += " >'" + out.string() + "' 2>'" + err.string() + "'";
    tessera::testing::Subprocess child({"/bin/sh", "-c", command});
    const int status = child.WaitExitCode();
    return {status, ReadFile(out), ReadFile(err)};
  }

  tessera::testing::ScopedMachineRoot root_;
  partcfg::testing::ExampleMachine machine_;
};

// Split, look, unsplit: the tape engine's key is as it was before.
TEST_F(TesseraTest, SplitShowsAndUnsplitRestores) {
  const std::string before = ExportTapeEngine();

  Result split = Run({"split", "3", "--part", "4,5:10", "--part=6,7:9"});
  ASSERT_EQ(split.status, 0) << split.err;
  // Physical slots from 1; the shared cleaning slot apart, so the runs do
  // not appear to overlap.
  EXPECT_NE(split.out.find("DEVICE10 at 2:0:0:0: drives 4,5; physical slots 1-10 and the "
                           "cleaning slot (physical slot 20)\n"),
            std::string::npos)
      << split.out;
  EXPECT_NE(split.out.find("DEVICE11 at 2:0:1:0: drives 6,7; physical slots 11-19 and the "
                           "cleaning slot (physical slot 20)\n"),
            std::string::npos)
      << split.out;
  EXPECT_NE(split.out.find("The tape engine presents it at its next start.\n"), std::string::npos)
      << split.out;

  Result json = Run({"devices", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"devices\":[{\"number\":0,", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("{\"number\":3,\"type\":17,\"kind\":\"library\",\"state\":"
                          "\"virtualized\",\"board\":0,\"bus\":0,\"scsi_id\":3,\"lun\":0,"
                          "\"drives\":[4,5,6,7],\"slots\":20,\"cleaning_slot\":20,\"parent\":"
                          "null,\"first_slot\":null,\"last_slot\":null,\"description\":"
                          "\"" +
                          std::string(kLibraryA) + "\"}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"number\":10,\"type\":17,\"kind\":\"library\",\"state\":"
                          "\"virtual\",\"board\":2,\"bus\":0,\"scsi_id\":0,\"lun\":0,\"drives\":"
                          "[4,5],\"slots\":11,\"cleaning_slot\":20,\"parent\":3,\"first_slot\":1,"
                          "\"last_slot\":10,"),
            std::string::npos)
      << json.out;

  Result table = Run({"devices"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("    11  library          virtual      2:0:1:0      6,7             "
                           "10 [11-19] c20    " +
                           std::string(kLibraryA) + "\n"),
            std::string::npos)
      << table.out;

  Result check = Run({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  Result unsplit = Run({"unsplit", "3"});
  ASSERT_EQ(unsplit.status, 0) << unsplit.err;
  EXPECT_NE(unsplit.out.find("Deleted 2 virtual libraries"), std::string::npos) << unsplit.out;
  EXPECT_EQ(partcfg::testing::WithoutRestoredDeviceNumbers(ExportTapeEngine()), before);
}

// One command line that must fail. The status is 2 when the command line itself is malformed or
// incomplete, and 1 when it was understood but refused. The message may be any part of standard
// error. The name becomes the end of the test's name, so it must be made of letters and digits
// only.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;
};

// Takes Run and the example machine from TesseraTest, so every case starts on a fresh machine and
// no refusal can affect the next.
class RefusedSplitTest : public TesseraTest, public ::testing::WithParamInterface<Refusal> {};

// Every refusal shows its text and leaves the registry as it was.
TEST_P(RefusedSplitTest, SavesNothing) {
  // Taken before the run and compared raw afterwards: a refusal has to come before the first
  // write, since even a write that was undone differently would show.
  const std::string before = ExportTapeEngine();
  const Result result = Run(GetParam().args);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
  EXPECT_EQ(ExportTapeEngine(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSplitTest,
    ::testing::Values(
        Refusal{"SlotsLeftOver",
                {"split", "3", "--part", "4,5:10", "--part", "6,7:8"},
                1,
                "tessera split: physical slot 19 of DEVICE3 would be left unassigned; the parts "
                "must give out every drive and all 19 slots besides its cleaning slot (physical "
                "slot 20, shared by all parts). Nothing was saved.\n"},
        Refusal{"DrivesAndSlotsLeftOver",
                {"split", "3", "--part", "4,5:10"},
                1,
                "drives 6,7 and physical slots 11-19 of DEVICE3 would be left unassigned"},
        Refusal{"DriveOfAnotherLibrary",
                {"split", "3", "--part", "4,5:10", "--part", "6,1:10"},
                1,
                "--part 6,1:10: DEVICE1 is not a drive of DEVICE3 (its drives are 4,5,6,7)"},
        Refusal{"DriveInTwoParts",
                {"split", "3", "--part", "4,5:10", "--part", "5-7:10"},
                1,
                "drive 5 is given to two parts (--part 4,5:10 and --part 5-7:10)"},
        Refusal{"DriveNamedTwice",
                {"split", "3", "--part", "4,4,5:10", "--part", "6,7:10"},
                1,
                "--part 4,4,5:10: drive 4 is named twice"},
        Refusal{"TooManySlots",
                {"split", "3", "--part", "4-7:21"},
                1,
                "the parts take 21 slots; DEVICE3 has 19 besides its cleaning slot (physical slot "
                "20, shared by all parts)"},
        Refusal{"NoDrive", {"split", "3", "--part", ":20"}, 1, "--part :20: the part has no drive"},
        Refusal{"ADriveAsLibrary",
                {"split", "4", "--part", "5:10"},
                1,
                "DEVICE4 is a tape drive, not a library"},
        Refusal{"NoSuchDevice",
                {"split", "42", "--part", "5:10"},
                1,
                "there is no DEVICE42; the tape engine has 10 devices"},
        Refusal{"FlaggedLibrary",
                {"split", "9", "--part", "0:10"},
                1,
                "DEVICE9 is a model that the changer list flags; it cannot be split"},
        // SLOTS never counts the shared cleaning slot as a part's own.
        Refusal{"CleaningSlotIsNobodysOwn",
                {"split", "3", "--part", "4,5:19", "--part", "6,7:1"},
                1,
                "tessera split: the parts take 20 slots; DEVICE3 has 19 besides its cleaning slot"},
        Refusal{"NoSlotOfItsOwn",
                {"split", "3", "--part", "4,5:19", "--part", "6,7:0"},
                1,
                "--part 6,7:0: the part has no slot of its own"},
        Refusal{"BackwardsRange", {"split", "3", "--part", "7-4:20"}, 2, "runs backwards"},
        Refusal{"BadPart", {"split", "3", "--part", "4,5"}, 2, "expected DRIVES:SLOTS"},
        Refusal{"NoPart", {"split", "3"}, 2, "--part is required"},
        Refusal{"UnsplitOrdinary",
                {"unsplit", "3"},
                1,
                "DEVICE3 (TESSERA TESTLIB-A       1.00) is not split: it has no virtual "
                "libraries."},
        Refusal{"UnsplitNoSuchDevice", {"unsplit", "42"}, 1, "there is no DEVICE42"}),
    [](const auto& info) { return std::string(info.param.name); });

// Killed at any moment, a split leaves the registry as it was or split
// completely.
TEST_F(TesseraTest, KilledSplitLeavesBeforeOrAfter) {
  const std::vector<std::string> split = {
      tessera::testing::BinPath("tessera"), "split", "3", "--part", "4,5:10", "--part", "6,7:9"};
  const std::string before = ExportTapeEngine();
  const auto started = std::chrono::steady_clock::now();
  {
    tessera::testing::Subprocess child(split, (root_.path() / "log.txt").string());
    ASSERT_EQ(child.WaitExitCode(), 0);
  }
  const auto full_run = std::chrono::steady_clock::now() - started;
  const std::string after = ExportTapeEngine();
  ASSERT_NE(after, before);

  constexpr int kTries = 12;
  int interrupted = 0;
  for (int i = 0; i < kTries; ++i) {
    tessera::testing::ScopedMachineRoot machine;
    partcfg::testing::ExampleMachine libraries;
    libraries.Start();
    ASSERT_EQ(ExportTapeEngine(), before);
    tessera::testing::Subprocess child(split, (machine.path() / "log.txt").string());
    std::this_thread::sleep_for(full_run * i / kTries);
    child.Kill();
    if (child.WaitExitCode() != 0) ++interrupted;
    const std::string now = ExportTapeEngine();
    EXPECT_TRUE(now == before || now == after) << "killed after " << i << "/" << kTries;
  }
  EXPECT_GT(interrupted, 0);
}

TEST_F(TesseraTest, UninstallRestoresSectionsAndRemovesTheDriverService) {
  const std::string before = ExportTapeEngine();
  ASSERT_EQ(Run({"split", "3", "--part", "4,5:10", "--part", "6,7:9"}).status, 0);
  ASSERT_EQ(Run({"split", "8", "--part", "1:5", "--part", "2:4"}).status, 0);
  ASSERT_TRUE(InstallRemoteDevicePortDriver());

  const Result result = Run({"uninstall"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("The driver service \"vhbadrv\" is removed."), std::string::npos);
  EXPECT_EQ(ExportTapeEngine(), before);
  const std::string services(platform::kServicesKey);
  EXPECT_EQ(ExportKey(services + "\\vhbadrv"), "(missing)\n");
  EXPECT_EQ(ExportKey(services + "\\EventLog\\System\\vhbadrv"), "(missing)\n");

  const Result again = Run({"uninstall"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("No driver service was installed."), std::string::npos);
}

// A library whose own record cannot be read loads as an ordinary library
// beside its virtual libraries: only partly split.
TEST_F(TesseraTest, CheckReportsAPartlySplitLibrary) {
  const std::string before = ExportTapeEngine();
  ASSERT_EQ(Run({"split", "3", "--part", "4,5:10", "--part", "6,7:9"}).status, 0);
  reg::RegKey library;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("Library0"), &library),
            0u);
  ASSERT_EQ(reg::DeleteValue(library, kParentDeviceInfoValue), 0u);

  const Result check = Run({"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("DEVICE3 (" + std::string(kLibraryA) + ") is only partly split"),
            std::string::npos)
      << check.out;

  // Unsplit by a virtual library's number mends it.
  const Result unsplit = Run({"unsplit", "10"});
  EXPECT_EQ(unsplit.status, 0) << unsplit.err;
  EXPECT_EQ(Run({"check"}).status, 0);
  EXPECT_EQ(partcfg::testing::WithoutRestoredDeviceNumbers(ExportTapeEngine()), before);
}

// A library that does not answer keeps only the changer list's slot count,
// which might give out slots it does not have.
TEST_F(TesseraTest, ALibraryThatDoesNotAnswerIsNotSplit) {
  machine_.library_a().Kill();
  const std::string before = ExportTapeEngine();
  const Result result = Run({"split", "3", "--part", "4,5:10", "--part", "6,7:9"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "tessera split: DEVICE3 did not answer, so its slot count cannot be confirmed (the "
            "changer list says 20 slots) and a split could give out slots the library does not "
            "have; check that the library is switched on and connected, then run the command "
            "again. Nothing was saved.\n");
  EXPECT_EQ(ExportTapeEngine(), before);
  EXPECT_EQ(Run({"split", "8", "--part", "1:5", "--part", "2:4"}).status, 0)
      << "library B still answers";
}

// A model the changer list does not know has its counts from its own
// answer only: one that does not answer cannot be split, and is told why.
TEST_F(TesseraTest, AnUnknownModelThatDoesNotAnswerIsNotSplit) {
  partcfg::testing::WriteSection({10, 17, 10, "OTHER MAKER UNLISTED", {4, 5}, 0xFFFF, "UNL-1"});
  const std::string before = ExportTapeEngine();
  const Result result = Run({"split", "10", "--part", "4:5", "--part", "5:5"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "tessera split: DEVICE10 did not answer, and the changer list does not know its "
            "model, so its slots cannot be counted; check that the library is switched on and "
            "connected, then run the command again. Nothing was saved.\n");
  EXPECT_EQ(ExportTapeEngine(), before);
}

// The checks the wizard makes before it offers a library for a split, each
// refusal naming its reason with the library's numbers. The one-drive model
// is the changer list's (the library at DEVICE8, which would answer as
// TESTLIB-B, is switched off for it, after the first case).
TEST_F(TesseraTest, LibrariesTheWizardWouldNotOffer) {
  const struct {
    const char* info;
    bool switched_off;
    const char* message;
  } cases[] = {
      {"board-0,bus-0,scsiid-8,lun-0,type-17,TESSERA TESTLIB-B", false,
       "tessera split: DEVICE8's cleaning slot is physical slot 6, but its last slot is physical "
       "slot 10: the virtual libraries share the cleaning slot as each one's last slot, so it "
       "must be the library's last;"},
      {"board-0,bus-0,scsiid-8,lun-0,type-17,TESSERA ONEDRIVE", true,
       "tessera split: DEVICE8 (TESSERA ONEDRIVE) has only one drive: each virtual library "
       "needs a drive of its own, so a library needs at least two to be split."},
  };
  reg::RegKey section;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE8"), &section),
            0u);
  ASSERT_EQ(reg::SetDword(section, "CleaningTapeSlot", 5), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    if (c.switched_off) machine_.library_b().Kill();
    ASSERT_EQ(reg::SetString(section, "Info", c.info), 0u);
    const std::string before = ExportTapeEngine();
    const Result result = Run({"split", "8", "--part", "1:5", "--part", "2:4"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(ExportTapeEngine(), before);
  }
}

// With tracing on, the trace echo goes to standard error, so that the
// standard output stays the command's own; the log has the library's
// detach.
TEST_F(TesseraTest, TracingLeavesJsonOutputAlone) {
  // The settings go into the registry because the traced command is another process, which reads
  // them there when it starts. LEVEL turns tracing on and LOG names the directory for TESSERA.LOG.
  reg::RegKey key;
  ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEBUG"), &key), 0u);
  ASSERT_EQ(reg::SetDword(key, "LEVEL", 2), 0u);
  ASSERT_EQ(
      reg::CreateKey(reg::RegKey::LocalMachine(), "SOFTWARE\\Quarrix\\Stellan\\Base\\Path", &key),
      0u);
  ASSERT_EQ(reg::SetString(key, "LOG", root_.path().string()), 0u);

  const Result result = Run({"devices", "--json"});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out.rfind("{\"devices\":[", 0), 0u) << result.out;
  // The echoed trace lines carry this mark, so a single one on standard output would be found even
  // behind correct JSON.
  EXPECT_EQ(result.out.find("***"), std::string::npos);
  EXPECT_NE(result.err.find("*** Partcfg module Initializing..."), std::string::npos);
  // Tracing is off at attach and on at detach.
  const std::string log = ReadFile(root_.path() / "TESSERA.LOG");
  EXPECT_EQ(log.find("*** Attach partcfg"), std::string::npos);
  EXPECT_NE(log.find("*** Detach partcfg"), std::string::npos) << log;
}

// A log folder where no log can be written is refused, and the switch stays
// as it was.
TEST_F(TesseraTest, TraceRefusesAFolderWithoutRoomForItsLogs) {
  const std::string before = ExportTapeEngine();
  const struct {
    std::string folder;
    const char* message;
  } cases[] = {
      {"/proc/self", "cannot hold the log files"},
      {(root_.path() / "tapeengine.out").string(), "is not a folder"},
      {"/" + std::string(90, 'd'), "is not a folder"},
  };
  std::ofstream(root_.path() / "tapeengine.out") << "a file";
  const std::filesystem::path deep = root_.path() / std::string(90, 'd');
  std::filesystem::create_directories(deep);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const Result result = Run({"trace", "on", "--dir", c.folder});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  const Result long_folder = Run({"trace", "on", "--dir", deep.string()});
  EXPECT_EQ(long_folder.status, 1);
  EXPECT_NE(long_folder.err.find("is too long: the log files' paths may have at most 99"),
            std::string::npos)
      << long_folder.err;
  EXPECT_EQ(ExportTapeEngine(), before);
  EXPECT_NE(Run({"trace", "show"}).out.find("tracing is off"), std::string::npos);
}

// Help that was asked for exits with 0, while a missing command, an unknown command and an unknown
// option each exit with 2.
TEST_F(TesseraTest, HelpAndUsage) {
  for (const char* command : {"devices", "split", "unsplit", "check", "uninstall"}) {
    SCOPED_TRACE(command);
    const Result help = Run({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("Usage: tessera ") + command), std::string::npos)
        << help.out;
    // Both ways to ask must print the same text, character for character.
    EXPECT_EQ(Run({"help", command}).out, help.out);
  }
  EXPECT_EQ(Run({"--help"}).status, 0);
  EXPECT_EQ(Run({}).status, 2);
  // The misspelling is intended: the message has to repeat the word as it was typed.
  const Result unknown = Run({"spilt"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown command 'spilt'"), std::string::npos);
  EXPECT_EQ(Run({"devices", "--jsn"}).status, 2);
}

}  // namespace
}  // namespace tessera::cli
