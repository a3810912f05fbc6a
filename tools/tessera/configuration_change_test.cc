// `tessera split` and `unsplit` as several administrators run them: at the
// same time on one and on different libraries beside a reader, on a machine
// whose devices changed since the split, and at the limits of a split.
// Every command is a process of its own on the test's machine root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config_api/test_machine.h"
#include "config_store/configuration_load.h"
#include "config_store/library_count.h"
#include "config_store/registry_names.h"
#include "config_store/unused_entry.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
#include "tools/tessera/tessera_runner.h"

namespace tessera::cli {
namespace {

using partcfg::testing::ExportKey;
using partcfg::testing::ExportTapeEngine;
using partcfg::testing::Section;
using partcfg::testing::WriteSection;
using testing::ReadFile;
using testing::Result;
using testing::Trials;

// The example machine's two splittable libraries and their commands.
struct Library {
  std::uint16_t number;
  std::vector<std::string> split;
  unsigned virtual_libraries;
};
const Library kLibraries[] = {
    {3, {"split", "3", "--part", "4,5:10", "--part", "6,7:9"}, 2},
    {8, {"split", "8", "--part", "1:5", "--part", "2:4"}, 2},
};

class ConfigurationChangeTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.Start(); }

  Result Run(const std::vector<std::string>& args) {
    return testing::RunTessera(args, root_.path() / ("run" + std::to_string(runs_++) + ".txt"));
  }

  std::string Section(std::uint16_t d) {
    return ExportKey(TapeEngineSubkeyPath("DEVICE" + std::to_string(d)));
  }
  std::string Info(std::uint16_t d) {
    reg::RegKey key;
    std::string text;
    reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE" + std::to_string(d)),
                 &key);
    reg::QueryString(key, "Info", &text);
    return text;
  }

  tessera::testing::ScopedMachineRoot root_;
  partcfg::testing::ExampleMachine machine_;
  int runs_ = 0;
};

// Whether the stored configuration holds each library split (true) or
// ordinary, exactly: every split library has its own virtual libraries and
// no others exist, no library key is left over, and the sections are the
// physical devices, the virtual libraries and unused numbers between them.
// numbers[k] receives the device numbers of library k's virtual libraries.
std::string CheckStored(const bool (&split)[2], std::vector<std::uint16_t> (&numbers)[2]) {
  DeviceTable table;
  if (DWORD error = LoadConfiguration(&table); error != 0) {
    return "load failed: " + std::to_string(error);
  }
  unsigned expected_virtual = 0, split_count = 0;
  for (int k = 0; k < 2; ++k) {
    const Library& library = kLibraries[k];
    unsigned children = 0;
    numbers[k].clear();
    for (std::uint32_t i = 0; i < table.NumberOfDevices; ++i) {
      const TesseraDeviceInfo& e = table.Devices[i];
      if (e.VirtualState == kVirtualStateVirtual && e.ParentDeviceNumber == library.number) {
        ++children;
        numbers[k].push_back(e.DeviceNumber);
      }
    }
    const std::uint16_t state = table.Devices[library.number].VirtualState;
    const unsigned want = split[k] ? library.virtual_libraries : 0;
    if (children != want ||
        state != (split[k] ? kVirtualStateVirtualized : kVirtualStateOrdinary)) {
      return "DEVICE" + std::to_string(library.number) + ": state " + std::to_string(state) +
             " with " + std::to_string(children) + " virtual libraries, expected " +
             (split[k] ? "split" : "ordinary");
    }
    expected_virtual += want;
    split_count += split[k];
  }
  std::uint16_t libraries = 0;
  CountLibraries(&libraries);
  if (libraries != split_count) return std::to_string(libraries) + " library keys";
  unsigned unused = 0;
  for (std::uint32_t i = 10; i < table.NumberOfDevices; ++i) unused += IsUnusedEntry(table.Devices[i]);
  const bool last_unused =
      table.NumberOfDevices > 10 && IsUnusedEntry(table.Devices[table.NumberOfDevices - 1]);
  if (table.NumberOfVirtualDevices != expected_virtual ||
      table.NumberOfDevices != 10 + expected_virtual + unused || last_unused) {
    return std::to_string(table.NumberOfDevices) + " devices, " +
           std::to_string(table.NumberOfVirtualDevices) + " virtual, " + std::to_string(unused) +
           " unused";
  }
  return "";
}

// The state of one library in `tessera devices --json`, and how many
// virtual libraries name it: a reader must never see one without the other.
std::string CheckListing(const std::string& json) {
  if (json.rfind("{\"devices\":[", 0) != 0) return "not a listing: " + json;
  for (const Library& library : kLibraries) {
    const std::string n = std::to_string(library.number);
    const std::size_t at = json.find("{\"number\":" + n + ",");
    if (at == std::string::npos) return "DEVICE" + n + " missing";
    const std::string virtualized_state = "\"state\":\"virtualized\"";
    const bool virtualized =
        json.compare(json.find("\"state\":", at), virtualized_state.size(), virtualized_state) == 0;
    unsigned children = 0;
    for (std::size_t p = json.find("\"parent\":" + n + ","); p != std::string::npos;
         p = json.find("\"parent\":" + n + ",", p + 1)) {
      ++children;
    }
    if (children != (virtualized ? library.virtual_libraries : 0u)) {
      return "DEVICE" + n + (virtualized ? " split" : " ordinary") + " with " +
             std::to_string(children) + " virtual libraries:\n" + json;
    }
  }
  return "";
}

// Rounds of two to four commands started together (a library's split or
// unsplit, once or twice, on one or both libraries) beside a reader that
// lists the devices all the time. After each round the registry holds
// exactly what the commands that reported success made, and the virtual
// libraries of a library no command changed keep their numbers; the reader
// never sees a state that no command made.
TEST_F(ConfigurationChangeTest, ConcurrentCommandsKeepExactlyTheReportedSuccesses) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> torn;
  int listings = 0;
  std::thread reader([&] {
    for (int i = 0; !stop; ++i) {
      const std::filesystem::path out = root_.path() / ("reader" + std::to_string(i % 2) + ".txt");
      const Result listed = testing::RunTessera({"devices", "--json"}, out);
      std::lock_guard lock(mu);
      ++listings;
      if (listed.status != 0) {
        torn.push_back("devices failed: " + listed.out);
      } else if (std::string problem = CheckListing(listed.out); !problem.empty()) {
        torn.push_back(problem);
      }
    }
  });
  // A failed assertion returns early; the reader must still end.
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joined{stop, reader};

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  bool split[2] = {false, false};
  std::vector<std::uint16_t> numbers[2];
  const int rounds = Trials(40);
  int successes = 0, refusals = 0;
  for (int round = 0; round < rounds; ++round) {
    struct Command {
      int library;
      bool to_split;
      std::unique_ptr<tessera::testing::Subprocess> process;
      std::filesystem::path out;
    };
    std::vector<Command> commands;
    for (int k = 0; k < 2; ++k) {
      // Mostly a change, sometimes the state the library is in already.
      const bool to_split = random() % 4 == 0 ? split[k] : !split[k];
      const int copies = 1 + static_cast<int>(random() % 2);
      for (int c = 0; c < copies; ++c) {
        Command command{k, to_split, nullptr,
                        root_.path() / ("cmd" + std::to_string(commands.size()) + ".txt")};
        commands.push_back(std::move(command));
      }
    }
    std::shuffle(commands.begin(), commands.end(), random);
    for (Command& c : commands) {
      const Library& library = kLibraries[c.library];
      const std::vector<std::string> args =
          c.to_split ? library.split
                     : std::vector<std::string>{"unsplit", std::to_string(library.number)};
      std::filesystem::remove(c.out);
      c.process = std::make_unique<tessera::testing::Subprocess>(testing::TesseraArgv(args),
                                                                 c.out.string());
    }
    int succeeded[2] = {0, 0};
    std::string outputs;
    for (Command& c : commands) {
      const int status = c.process->WaitExitCode();
      const std::string out = ReadFile(c.out);
      outputs += "[" + std::to_string(status) + "] " + out;
      ASSERT_TRUE(status == 0 || status == 1) << "round " << round << ": " << status << "\n" << out;
      if (status == 0) {
        ++succeeded[c.library];
        split[c.library] = c.to_split;
        ++successes;
      } else {
        ++refusals;
      }
    }
    // Copies of one command: one of them does it, the others are told the
    // library is busy or already in that state.
    for (int k = 0; k < 2; ++k) EXPECT_LE(succeeded[k], 1) << "round " << round;
    const std::vector<std::uint16_t> before[2] = {numbers[0], numbers[1]};
    const std::string problem = CheckStored(split, numbers);
    ASSERT_EQ(problem, "") << "round " << round << ":\n" << outputs;
    for (int k = 0; k < 2; ++k) {
      if (succeeded[k] == 0) {
        EXPECT_EQ(numbers[k], before[k]) << "round " << round << ":\n" << outputs;
      }
    }
  }
  stop = true;
  reader.join();
  EXPECT_GT(successes, 0);
  EXPECT_GT(listings, 0);
  RecordProperty("successes", successes);
  RecordProperty("refusals", refusals);
  RecordProperty("listings", listings);
  std::lock_guard lock(mu);
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn listings, the first:\n" << torn.front();
}

// While one command holds a library, a second one on it is refused at once
// and changes nothing; another library can be changed meanwhile.
TEST_F(ConfigurationChangeTest, ASecondCommandOnTheSameLibraryIsToldItIsBusy) {
  platform::NamedMutex held("TesseraConfiguration-DEVICE3");
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held.Wait(0), WAIT_OBJECT_0);
  const std::string before = ExportTapeEngine();
  const Result busy = Run(kLibraries[0].split);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.out.find("DEVICE3 is busy: another tessera command is changing its "
                          "configuration"),
            std::string::npos)
      << busy.out;
  EXPECT_EQ(ExportTapeEngine(), before);
  EXPECT_EQ(Run(kLibraries[1].split).status, 0);
  held.Release();
  EXPECT_EQ(Run(kLibraries[0].split).status, 0);
}

// A library added after a split keeps its sections when the split is
// undone: physical devices keep their numbers, the virtual libraries'
// sections become unused ones, and nothing of the split is left.
TEST_F(ConfigurationChangeTest, UnsplitAfterALibraryWasAddedKeepsEveryDevice) {
  ASSERT_EQ(Run(kLibraries[0].split).status, 0);  // DEVICE10, DEVICE11
  WriteSection({12, 17, 12, "TESSERA TESTLIB-B", {13}, 9, "SERIAL-C-0123456789"});
  WriteSection({13, 1, 13, "TAPE DRIVE C1"});
  const std::string added = Section(12) + Section(13);

  const Result unsplit = Run({"unsplit", "3"});
  ASSERT_EQ(unsplit.status, 0) << unsplit.out;
  EXPECT_EQ(Section(12) + Section(13), added);
  for (const std::uint16_t d : {10, 11}) {
    EXPECT_EQ(Info(d), "board-0,bus-0,scsiid-0,lun-0,type-32768,(unused)");
    EXPECT_EQ(Section(d).find("ReservedDrives"), std::string::npos) << Section(d);
  }
  std::uint16_t libraries = 0;
  CountLibraries(&libraries);
  EXPECT_EQ(libraries, 0);
  const Result listed = Run({"devices", "--json"});
  EXPECT_NE(listed.out.find("{\"number\":12,\"type\":17,\"kind\":\"library\",\"state\":"
                            "\"ordinary\",\"board\":0,\"bus\":0,\"scsi_id\":12,\"lun\":0,"
                            "\"drives\":[13]"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("\"state\":\"virtual\""), std::string::npos) << listed.out;

  // A later split appends after every device and undoes cleanly.
  ASSERT_EQ(Run(kLibraries[0].split).status, 0);
  EXPECT_NE(Section(14).find("ReservedDrives"), std::string::npos);
  ASSERT_EQ(Run({"unsplit", "3"}).status, 0);
  EXPECT_EQ(Section(14), "(missing)\n");
}

// Undoing one library's split leaves every other device where it was: B's
// virtual libraries keep their numbers and sections, A's numbers are listed
// as unused until the devices above them go, and a later split takes new
// numbers after every device in use.
TEST_F(ConfigurationChangeTest, AnUnsplitRenumbersNoOtherLibrary) {
  ASSERT_EQ(Run(kLibraries[0].split).status, 0);  // DEVICE10, 11
  ASSERT_EQ(Run(kLibraries[1].split).status, 0);  // DEVICE12, 13
  const std::string b = Section(12) + Section(13);
  ASSERT_EQ(Run({"unsplit", "3"}).status, 0);

  EXPECT_EQ(Section(12) + Section(13), b);
  for (const std::uint16_t d : {10, 11}) EXPECT_EQ(Info(d), kUnusedSectionInfo);
  const Result table = Run({"devices"});
  EXPECT_NE(table.out.find("    10  unused           unused       -  "), std::string::npos)
      << table.out;
  const Result listed = Run({"devices", "--json"});
  EXPECT_NE(listed.out.find("{\"number\":11,\"type\":32768,\"kind\":\"unused\",\"state\":"
                            "\"unused\",\"board\":null,\"bus\":null,\"scsi_id\":null,"
                            "\"lun\":null,"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("\"kind\":\"shared\""), std::string::npos) << listed.out;

  ASSERT_EQ(Run(kLibraries[0].split).status, 0);
  EXPECT_NE(Info(14).find("TESTLIB-A"), std::string::npos) << Info(14);
  EXPECT_EQ(Info(10), kUnusedSectionInfo);
  EXPECT_EQ(Section(12) + Section(13), b);

  // B's and then A's go: nothing is left above the physical devices.
  ASSERT_EQ(Run({"unsplit", "8"}).status, 0);
  ASSERT_EQ(Run({"unsplit", "3"}).status, 0);
  for (const std::uint16_t d : {10, 11, 12, 13, 14, 15}) {
    EXPECT_EQ(Section(d), "(missing)\n") << d;
  }
}

// A query after the library's serial number changed leaves the registry
// alone; the unsplit later gives the library all its drives back.
TEST_F(ConfigurationChangeTest, AQueryWritesNothingAndTheDrivesSurvive) {
  ASSERT_EQ(Run(kLibraries[0].split).status, 0);
  reg::RegKey a;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE3"), &a), 0u);
  char serial[32] = "REPLACED-LIBRARY-42";
  ASSERT_EQ(reg::SetValue(a, kSerialNumberValue, reg::REG_BINARY,
                          {reinterpret_cast<const std::uint8_t*>(serial), sizeof serial}),
            0u);
  const std::string before = ExportTapeEngine();
  EXPECT_EQ(Run({"devices"}).status, 0);
  EXPECT_EQ(Run({"devices", "--json"}).status, 0);
  EXPECT_EQ(Run({"check"}).status, 0);
  EXPECT_EQ(ExportTapeEngine(), before);

  ASSERT_EQ(Run({"unsplit", "3"}).status, 0);
  std::string drives;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE3"), &a), 0u);
  ASSERT_EQ(reg::QueryString(a, kReservedDrivesValue, &drives), 0u);
  EXPECT_EQ(drives, "4,5,6,7");
}

// The changer list flags the model after the split: the library stays split
// and its virtual libraries stay its own, and the split can be undone.
TEST_F(ConfigurationChangeTest, AModelFlaggedAfterItsSplitStaysRemovable) {
  const std::string before = ExportTapeEngine();
  ASSERT_EQ(Run(kLibraries[0].split).status, 0);
  std::ofstream(platform::SystemDir() / "changers.txt")
      << "TESSERA | TESTLIB-A | 0x10000001 | 0x0 | 1 | 4 | 20 | 1 | 901 | now flagged\n";
  const Result listed = Run({"devices", "--json"});
  EXPECT_NE(listed.out.find("{\"number\":3,\"type\":17,\"kind\":\"library\",\"state\":"
                            "\"virtualized\""),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("{\"number\":10,\"type\":17,\"kind\":\"library\",\"state\":"
                            "\"virtual\""),
            std::string::npos)
      << listed.out;
  const Result unsplit = Run({"unsplit", "10"});
  ASSERT_EQ(unsplit.status, 0) << unsplit.out;
  EXPECT_EQ(partcfg::testing::WithoutRestoredDeviceNumbers(ExportTapeEngine()), before);
}

// A host adapter added after the split takes the board the virtual
// libraries had: they move to the virtual adapter's board, and the next save
// writes it into their sections.
TEST_F(ConfigurationChangeTest, VirtualLibrariesFollowTheVirtualAdaptersBoard) {
  ASSERT_EQ(Run(kLibraries[0].split).status, 0);
  EXPECT_EQ(Info(10).rfind("board-2,", 0), 0u) << Info(10);
  partcfg::testing::WriteHostAdapters({"aic78xx", "ql2200", "aic79xx"});  // port 2 is real now

  const Result listed = Run({"devices", "--json"});
  EXPECT_NE(listed.out.find("{\"number\":10,\"type\":17,\"kind\":\"library\",\"state\":"
                            "\"virtual\",\"board\":3,"),
            std::string::npos)
      << listed.out;
  ASSERT_EQ(Run(kLibraries[1].split).status, 0);
  for (const std::uint16_t d : {10, 11, 12, 13}) {
    EXPECT_EQ(Info(d).rfind("board-3,bus-0,", 0), 0u) << d << ": " << Info(d);
  }
}

TEST(EmptyMachineTest, DevicesListsNothing) {
  tessera::testing::ScopedMachineRoot root;
  const Result json = testing::RunTessera({"devices", "--json"}, root.path() / "out.txt");
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_EQ(json.out, "{\"devices\":[]}\n");
  const Result table = testing::RunTessera({"devices"}, root.path() / "out.txt");
  EXPECT_EQ(table.status, 0) << table.out;
}

// The limits of a split, each refused before anything is written with a
// text that names it.
struct LimitCase {
  const char* name;
  int disks;  // sections of other devices after the library's drives
  int drives;
  int parts;  // parts of one drive each, the slots shared out
  const char* message;
  bool answers = true;  // a simulated library stands at the library's address
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class SplitLimitTest : public ::testing::TestWithParam<LimitCase> {
 protected:
  tessera::testing::ScopedMachineRoot root_;
  std::unique_ptr<changer_sim::testing::SimulatedLibrary> library_;
};

TEST_P(SplitLimitTest, IsRefusedBeforeAnythingIsWritten) {
  const LimitCase& c = GetParam();
  constexpr int kSlots = 40;
  std::filesystem::create_directories(platform::SystemDir());
  std::ofstream(platform::SystemDir() / "changers.txt")
      << "TESSERA | BIG | 0x1 | 0x0 | 1 | 32 | " << kSlots << " | 1 | 905 | a big library\n";
  {
    reg::Transaction transaction;  // hundreds of sections at once
    std::vector<std::uint16_t> drives;
    for (int d = 1; d <= c.drives; ++d) drives.push_back(static_cast<std::uint16_t>(d));
    WriteSection({0, 17, 0, "TESSERA BIG", drives, 0xFFFF, "SERIAL-BIG"});
    for (int d = 1; d <= c.drives + c.disks; ++d) {
      WriteSection({static_cast<std::uint16_t>(d),
                    static_cast<std::uint16_t>(d <= c.drives ? 1 : 5),
                    static_cast<std::uint16_t>(d % 16), "DEVICE " + std::to_string(d)});
    }
    ASSERT_EQ(transaction.Commit(), 0u);
  }
  if (c.answers) {
    library_ = std::make_unique<changer_sim::testing::SimulatedLibrary>(
        partcfg::testing::TestLibraryDescription("BIG", "SERIAL-BIG", 0, c.drives, kSlots, false));
    ASSERT_TRUE(library_->Start()) << library_->Output();
  }
  std::vector<std::string> args = {"split", "0"};
  for (int p = 0; p < c.parts; ++p) {
    const int slots = kSlots / c.parts + (p == c.parts - 1 ? kSlots % c.parts : 0);
    args.push_back("--part");
    args.push_back(std::to_string(p + 1) + ":" + std::to_string(slots));
  }
  const std::string before = ExportTapeEngine();
  const Result result = testing::RunTessera(args, root_.path() / "out.txt");
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
  EXPECT_EQ(ExportTapeEngine(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SplitLimitTest,
    ::testing::Values(
        LimitCase{"ThirteenVirtualLibraries", 0, 13, 13,
                  "--part 13:4: the virtual adapter presents at most 12 virtual libraries, and 12 "
                  "exist already"},
        LimitCase{"SectionsBeyond255", 251, 2, 2,
                  "--part 2:20: the tape engine keeps at most 255 device sections, and all are in "
                  "use"},
        LimitCase{"SlotCountNotConfirmed", 0, 2, 2,
                  "DEVICE0 did not answer, so its slot count cannot be confirmed (the changer "
                  "list says 40 slots)",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A library whose own drive list is longer than a drive list the save
// composes (32 drives numbered from DEVICE100: 127 characters), as the tape
// engine may write it, is split and unsplit, and keeps its list.
TEST(LongDriveListTest, ALibraryWithALongOwnListIsSplitAndGetsItBack) {
  tessera::testing::ScopedMachineRoot root;
  constexpr int kSlots = 40;
  std::filesystem::create_directories(platform::SystemDir());
  std::ofstream(platform::SystemDir() / "changers.txt")
      << "TESSERA | BIG | 0x1 | 0x0 | 1 | 32 | " << kSlots << " | 1 | 905 | a big library\n";
  std::string list;
  {
    reg::Transaction transaction;
    WriteSection({0, 17, 0, "TESSERA BIG", {}, 0xFFFF, "SERIAL-BIG"});
    for (int d = 1; d < 132; ++d) {
      WriteSection({static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(d < 100 ? 5 : 1),
                    static_cast<std::uint16_t>(d % 16), "DEVICE " + std::to_string(d)});
      if (d >= 100) list += (list.empty() ? "" : ",") + std::to_string(d);
    }
    reg::RegKey library;
    ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE0"), &library),
              0u);
    ASSERT_EQ(reg::SetString(library, kReservedDrivesValue, list), 0u);
    ASSERT_EQ(transaction.Commit(), 0u);
  }
  ASSERT_GT(list.size(), 99u);
  changer_sim::testing::SimulatedLibrary sim(
      "vendor TESSERA\nproduct BIG\nrevision 1.00\nserial SERIAL-BIG\ntransport 1 0x0000\n"
      "data_transfer 32 0x0100\nstorage 40 0x0020\nport 0\nbus 0\ntarget 0\nlun 0\n"
      "driver aic78xx\n");
  ASSERT_TRUE(sim.Start()) << sim.Output();

  int runs = 0;
  auto run = [&](const std::vector<std::string>& args) {
    return testing::RunTessera(args, root.path() / ("run" + std::to_string(runs++) + ".txt"));
  };
  const Result split = run({"split", "0", "--part", "100-115:20", "--part", "116-131:20"});
  ASSERT_EQ(split.status, 0) << split.out;
  const Result unsplit = run({"unsplit", "0"});
  ASSERT_EQ(unsplit.status, 0) << unsplit.out;
  reg::RegKey library;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE0"), &library), 0u);
  std::string after;
  ASSERT_EQ(reg::QueryString(library, kReservedDrivesValue, &after), 0u);
  EXPECT_EQ(after, list);
}

}  // namespace
}  // namespace tessera::cli
