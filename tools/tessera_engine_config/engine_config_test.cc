// tessera-engine-config as a program: the sections it writes, its refusals,
// and a simulated library set up with it, loaded, split, saved and loaded
// back by the store.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config_store/configuration_load.h"
#include "config_store/configuration_save.h"
#include "config_store/test_support.h"
#include "outside/changer_sim/sim_process.h"
#include "outside/mediakit/mediakit.h"
#include "testing/subprocess.h"
#include "testing/wait_and_read.h"

namespace tessera {
namespace {

using tessera::testing::ReadFile;

class EngineConfigTest : public ::testing::Test {
 protected:
  // Runs the tool as a separate process, with its output in tool.out, and returns its exit code.
  // What it did is then read back from the registry.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), tessera::testing::BinPath("tessera-engine-config"));
    tessera::testing::Subprocess tool(args, (machine_.path() / "tool.out").string());
    return tool.WaitExitCode();
  }
  // The default "(none)" makes a missing section or value visible, so a test can also check that a
  // section does not exist.
  std::string Text(unsigned d, const char* name) {
    char text[300] = {};
    mediakit::ReadProfileText(("DEVICE" + std::to_string(d)).c_str(), name, "(none)", text,
                              sizeof text, "");
    return text;
  }

  tessera::testing::StoreMachine machine_;
};

TEST_F(EngineConfigTest, WritesALibraryAndItsDrives) {
  ASSERT_EQ(Run({"add-library", "--board", "2", "--target", "3", "--identification",
                 "ACME    Tape 4000       0100", "--serial", "LIB1", "--drives", "2",
                 "--cleaning-slot", "10", "--world-wide-id", "500104f000a1b2c3"}),
            0);
  EXPECT_EQ(Text(0, "Info"), "board-2,bus-0,scsiid-3,lun-0,type-17,ACME    Tape 4000       0100");
  EXPECT_EQ(Text(0, "ReservedDrives"), "1,2");
  // Slot 10 on the command line counts from 1; the section keeps the index, 9.
  EXPECT_EQ(mediakit::ReadProfileNumber("DEVICE0", "CleaningTapeSlot", -1, ""), 9);
  std::uint8_t wwid[8] = {};
  std::uint32_t length = sizeof wwid;
  mediakit::ReadProfileBinary("DEVICE0", "WorldWideID", wwid, &length, "");
  // The 16 hex digits become 8 bytes in the order written, from "50" to "c3".
  EXPECT_EQ(wwid[0], 0x50);
  EXPECT_EQ(wwid[7], 0xc3);
  // The second drive has k = 1, so its SCSI id is 3 + 1 + 1 = 5. Its vendor comes from the
  // library's first 8 characters, and type 5 is the default.
  EXPECT_EQ(Text(2, "Info"), "board-2,bus-0,scsiid-5,lun-0,type-5,ACME    TAPE DRIVE      0100");
  EXPECT_EQ(Text(3, "Info"), "(none)");
}

// The first library takes 0:0:0:0 and its drive 0:0:1:0. Each later call must fail and leave the
// exported registry as it was: code 2 for a wrong command line, 1 when the machine's state or the
// device stands in the way.
TEST_F(EngineConfigTest, RefusalsWriteNothing) {
  ASSERT_EQ(Run({"add-library", "--identification", "A", "--drives", "1"}), 0);
  const std::string before = tessera::testing::ExportKey();
  struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"add-library", "--identification", "B"}, 1},  // 0:0:0:0 is taken
      {{"add-library", "--target", "5", "--identification", "B", "--drives", "33"}, 2},
      {{"add-library", "--target", "5"}, 2},             // nothing says what it is
      {{"add-library", "--target", "5", "--probe"}, 1},  // nothing answers
      {{"add-library", "--target", "x", "--identification", "B"}, 2},
      {{"add-library", "--world-wide-id", "12"}, 2},
      {{"shared-devices", "maybe"}, 2},
      {{"frobnicate"}, 2},
      {{}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no command)" : c.args[0] + " ...");
    EXPECT_EQ(Run(c.args), c.code);
    EXPECT_EQ(tessera::testing::ExportKey(), before);
  }
  // Both ways of asking for help must succeed for each command.
  for (const char* command : {"add-library", "scan", "list", "shared-devices"}) {
    EXPECT_EQ(Run({command, "--help"}), 0) << command;
    EXPECT_EQ(Run({"help", command}), 0) << command;
  }
}

// The whole way: a simulated library found by the tool, loaded, split in a
// table, saved and loaded back.
TEST_F(EngineConfigTest, SimulatedLibraryIsSetUpSplitSavedAndLoadedBack) {
  changer_sim::testing::SimulatedLibrary library(
      changer_sim::testing::ExampleDescription("library-4x20.library"));
  ASSERT_TRUE(library.Start()) << library.Output();
  ASSERT_EQ(Run({"scan"}), 0);
  ASSERT_EQ(Run({"scan"}), 0);  // a library with a section is not added again
  // The library and its four drives fill DEVICE0 to DEVICE4; a second scan that added them again
  // would have made a DEVICE5.
  EXPECT_EQ(Text(5, "Info"), "(none)");

  DeviceTable table;
  ASSERT_EQ(LoadConfiguration(&table), 0u);
  ASSERT_EQ(table.NumberOfDevices, 5u);
  const TesseraDeviceInfo& physical = table.Devices[0];
  EXPECT_EQ(physical.Type, kTypeTapeLibrary);
  EXPECT_EQ(std::string(physical.Description, 28), "SIMLIB  LIBRARY 4X20    2.05");
  EXPECT_EQ(physical.NumberOfSlots, 20);
  EXPECT_EQ(physical.MaxDrives, 4);
  EXPECT_EQ(physical.NumberOfDrives, 4);
  EXPECT_STREQ(physical.SerialNumber, "LIB420-004711");

  // Adds two virtual libraries, with one and three of the four drives, as devices 5 and 6.
  tessera::testing::SplitLibrary(&table, 0, {1, 3}, 20, 1);
  DeviceTable saved;
  saved.NumberOfDevices = table.NumberOfDevices;
  saved.Devices.reset(new TesseraDeviceInfo[kDeviceTableCapacity]());
  // The copy is taken before the save, which gets a pointer it may write through, so the later
  // comparison is with the table as it was split.
  std::memcpy(saved.Devices.get(), table.Devices.get(),
              sizeof(TesseraDeviceInfo) * table.NumberOfDevices);
  ASSERT_EQ(SaveConfiguration(&table), 0u);

  DeviceTable loaded;
  ASSERT_EQ(LoadConfiguration(&loaded), 0u);
  ASSERT_EQ(loaded.NumberOfDevices, 7u);
  EXPECT_EQ(loaded.NumberOfVirtualDevices, 2u);
  // Compares raw bytes, padding included, so every byte of the seven entries has to survive the
  // way through the store.
  EXPECT_EQ(std::memcmp(loaded.Devices.get(), saved.Devices.get(),
                        sizeof(TesseraDeviceInfo) * saved.NumberOfDevices),
            0);
  // Device 6 is the second virtual library, the one given three drives.
  EXPECT_EQ(loaded.Devices[6].NumberOfDrives, 3);
}

// Split while the virtual adapter has no port of its own, the virtual
// libraries take the lowest free board; a library whose adapter comes to
// that board later is added all the same: the virtual libraries move to the
// next free board first, as the next save would move them.
TEST_F(EngineConfigTest, ALibraryOnTheBoardTheVirtualLibrariesWereGivenIsAdded) {
  changer_sim::testing::SimulatedLibrary first(
      changer_sim::testing::ExampleDescription("library-4x20.library"));
  ASSERT_TRUE(first.Start()) << first.Output();
  ASSERT_EQ(first.absl().board, 0);
  ASSERT_EQ(Run({"scan"}), 0);
  {
    DeviceTable table;
    ASSERT_EQ(LoadConfiguration(&table), 0u);
    tessera::testing::SplitLibrary(&table, 0, {1, 3}, 20, 1);
    ASSERT_EQ(SaveConfiguration(&table), 0u);
    DeviceTable loaded;
    ASSERT_EQ(LoadConfiguration(&loaded), 0u);  // on the lowest free board
    ASSERT_EQ(SaveConfiguration(&loaded), 0u);
  }
  ASSERT_EQ(Text(5, "Info").rfind("board-1,", 0), 0u) << Text(5, "Info");

  changer_sim::testing::SimulatedLibrary second(
      changer_sim::testing::ExampleDescription("autoloader.library"));
  ASSERT_TRUE(second.Start()) << second.Output();
  ASSERT_EQ(second.absl().board, 1);
  ASSERT_EQ(Run({"add-library", "--address", "1:0:0:0", "--probe"}), 0)
      << ReadFile(machine_.path() / "tool.out");
  for (const unsigned d : {5u, 6u}) {
    EXPECT_EQ(Text(d, "Info").rfind("board-2,", 0), 0u) << Text(d, "Info");
  }
  EXPECT_EQ(Text(7, "Info").rfind("board-1,bus-0,scsiid-0,", 0), 0u) << Text(7, "Info");
  DeviceTable loaded;
  ASSERT_EQ(LoadConfiguration(&loaded), 0u);
  EXPECT_EQ(loaded.NumberOfVirtualDevices, 2u);
  EXPECT_TRUE(loaded.Unservable.empty());
}

}  // namespace
}  // namespace tessera
