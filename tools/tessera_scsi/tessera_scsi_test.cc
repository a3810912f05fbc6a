/*
 * Checks the report layout directly and the commands by running the built program as a child
 * process. ToolTest gives each run its own output file and hands back the exit code with the text
 * printed. The library test is one sequence against a single simulated library, so its steps
 * depend on the moves before them. The listing test builds a small sysfs tree and points the
 * program at it through the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "outside/changer_sim/sim_process.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
#include "tools/tessera_scsi/commands.h"
#include "tools/tessera_scsi/element_report.h"

namespace tessera::tools {
namespace {

TEST(ElementReportTest, PrintsTheFamiliarLayout) {
  // The elements are out of address order on purpose. Storage 0x0020 to 0x0022 become 1 to 3, and
  // the import/export element 0x0010 becomes 4 despite its lower address. Source 0x0021 therefore
  // reads "Storage Element 2", and drive 0x0001 comes before 0x0002.
  std::vector<ElementInfo> elements = {
      {0x0000, 1, false, std::nullopt, "", ""},  {0x0002, 4, false, std::nullopt, "", ""},
      {0x0001, 4, true, 0x0021, "B00001L4", ""}, {0x0010, 3, true, std::nullopt, "MAIL01", ""},
      {0x0021, 2, false, std::nullopt, "", ""},  {0x0020, 2, true, std::nullopt, "A00001L4", ""},
      {0x0022, 2, true, std::nullopt, "", ""},
  };
  // Element 0x0022 is full but has no volume tag, so its line ends in the blank after "Full".
  EXPECT_EQ(FormatStatus("0:0:4:0", elements),
            "  Storage Changer 0:0:4:0:2 Drives, 4 Slots ( 1 Import/Export )\n"
            "Medium Transport Element 0:Empty\n"
            "Data Transfer Element 0:Full (Storage Element 2 Loaded):VolumeTag = B00001L4\n"
            "Data Transfer Element 1:Empty\n"
            "      Storage Element 1:Full :VolumeTag=A00001L4\n"
            "      Storage Element 2:Empty\n"
            "      Storage Element 3:Full \n"
            "      Storage Element 4 IMPORT/EXPORT:Full :VolumeTag=MAIL01\n");
}

struct Step {
  std::vector<std::string> args;  // "@" stands for the library's address
  int exit_code;
  std::vector<std::string> output;  // each must appear in stdout and stderr
};

class ToolTest : public ::testing::Test {
 protected:
  // Runs tessera-scsi; returns its exit code and puts what it printed in *out.
  int Tool(std::vector<std::string> args, std::string* out) {
    // The counter keeps a run from overwriting the output of an earlier one in the same test.
    std::string file = (root_.path() / ("tool-" + std::to_string(runs_++) + ".out")).string();
    args.insert(args.begin(), tessera::testing::BinPath("tessera-scsi"));
    tessera::testing::Subprocess tool(args, file);
    // The file is read only after the program has ended, when its output is complete.
    int code = tool.WaitExitCode();
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return code;
  }

  tessera::testing::ScopedMachineRoot root_;
  int runs_ = 0;
};

TEST_F(ToolTest, LooksAtAndMovesCartridgesOfASimulatedLibrary) {
  changer_sim::testing::SimulatedLibrary lib(
      changer_sim::testing::ExampleDescription("autoloader.library"));
  ASSERT_TRUE(lib.Start()) << lib.Output();
  const std::string at = cdbxfer::FormatAbsl(lib.absl());
  // Order matters. The cartridge of slot 1 goes to drive 0, is seen there with its source, and
  // then goes by the drive's address 0x0080 to slot 9, the import/export element after 8 storage
  // elements. Slot 8 is empty, so the device refuses that move with exit code 1, while slot 10
  // does not exist and is bad usage, 2. An empty output list checks the exit code alone.
  const Step steps[] = {
      {{"list"}, 0, {at + "            changer-sim    medium changer   SIMLIB  AUTOLOADER 8"}},
      {{"inquiry", "@"},
       0,
       {"Vendor:    SIMLIB\n", "Product:   AUTOLOADER 8\n", "Serial:    AL8-000118\n"}},
      {{"mode-sense", "@"}, 0, {"storage               8 from 0x0100", "data transfer         1"}},
      {{"status", "raw:@"},
       0,
       {"  Storage Changer raw:" + at + ":1 Drives, 9 Slots ( 1 Import/Export )\n",
        "Data Transfer Element 0:Empty\n", "      Storage Element 1:Full :VolumeTag=AL0001L4\n",
        "      Storage Element 8:Empty\n", "      Storage Element 9 IMPORT/EXPORT:Empty\n"}},
      {{"move", "@", "slot:1", "drive:0"},
       0,
       {"Moved Storage Element 1 (0x0100) to Data Transfer"}},
      {{"status", "@"},
       0,
       {"Data Transfer Element 0:Full (Storage Element 1 Loaded):VolumeTag = AL0001L4\n",
        "      Storage Element 1:Empty\n"}},
      {{"move", "@", "0x0080", "slot:9"}, 0, {}},
      {{"move", "@", "slot:8", "slot:1"}, 1, {"MEDIUM SOURCE ELEMENT EMPTY"}},
      {{"move", "@", "slot:10", "slot:1"}, 2, {"slot:10 is no element"}},
      {{"move", "@", "slot:1"},
       2,
       {"too few arguments; usage: tessera-scsi move [TARGET] SOURCE DESTINATION"}},
      {{"inquiry", "0:0:9:0"}, 1, {"tessera-scsi: no device at 0:0:9:0: no simulated library"}},
      {{"status", "vhba:1:0:2:0"}, 2, {"'vhba:1:0:2:0' is no device address"}},
      {{"frobnicate"}, 2, {"unknown command"}},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args = step.args;
    std::string line;
    for (std::string& a : args) {
      std::size_t p = a.find('@');
      // Only the "@" is replaced, so "raw:@" keeps its prefix and tests that form of the name.
      if (p != std::string::npos) a.replace(p, 1, at);
      line += a + " ";
    }
    SCOPED_TRACE(line);
    std::string out;
    EXPECT_EQ(Tool(args, &out), step.exit_code) << out;
    for (const std::string& expected : step.output) {
      EXPECT_NE(out.find(expected), std::string::npos) << "missing: " << expected << "\n" << out;
    }
  }
  // The cartridge that went to the mail slot is still one of the library's.
  std::string out;
  // Slot 9 must still hold AL0001L4: the refused moves in between may not have changed anything.
  ASSERT_EQ(Tool({"status", at}, &out), 0);
  EXPECT_NE(out.find("Storage Element 9 IMPORT/EXPORT:Full :VolumeTag=AL0001L4"), std::string::npos)
      << out;
}

// The kernel's /dev/sg devices are listed with the kernel's own addresses,
// after the device map's (a fake sysfs tree stands in for the machine's).
TEST_F(ToolTest, ListShowsTheKernelsScsiGenericDevices) {
  namespace fs = std::filesystem;
  const fs::path sysfs = root_.path() / "sys";
  struct Node {
    const char* name;
    const char* address;
    const char* type;
    const char* vendor;
    const char* model;
  };
  // The numbers 0, 2 and 10 tell node order from text order, which would put sg10 before sg2. The
  // padded vendor "ACME    " must come out with a single blank before the model, and type 0 has no
  // name in the list, so it shows as "type 0".
  for (const Node& n : {Node{"sg0", "2:0:1:0", "8", "ACME    ", "LIBRARY 24"},
                        Node{"sg10", "2:0:2:0", "1", "ACME", "LTO-9 DRIVE"},
                        Node{"sg2", "0:0:0:0", "0", "ATA", "DISK"}}) {
    const fs::path device = sysfs / "devices" / "host" / n.address;
    fs::create_directories(device);
    std::ofstream(device / "type") << n.type << "\n";
    std::ofstream(device / "vendor") << n.vendor << "\n";
    std::ofstream(device / "model") << n.model << "\n";
    const fs::path node = sysfs / "class" / "scsi_generic" / n.name;
    fs::create_directories(node);
    // As in the real sysfs, the node's "device" entry is a link to the directory with the
    // attributes.
    fs::create_symlink(device, node / "device");
  }
  ::setenv("TESSERA_SYSFS_ROOT", sysfs.c_str(), 1);
  std::string out;
  // The child process inherits the variable set above. It is removed again before the checks, so
  // that later tests in this process do not see it.
  const int code = Tool({"list"}, &out);
  std::string json;
  Tool({"list", "--json"}, &json);
  ::unsetenv("TESSERA_SYSFS_ROOT");
  EXPECT_EQ(0, code) << out;
  const std::size_t changer =
      out.find("2:0:1:0            kernel         medium changer   ACME LIBRARY 24 (/dev/sg0)");
  const std::size_t disk =
      out.find("0:0:0:0            kernel         type 0           ATA DISK (/dev/sg2)");
  const std::size_t drive =
      out.find("2:0:2:0            kernel         tape drive       ACME LTO-9 DRIVE (/dev/sg10)");
  EXPECT_NE(std::string::npos, changer) << out;
  EXPECT_NE(std::string::npos, drive) << out;
  EXPECT_LT(changer, disk) << "in node order";
  // This also proves that the disk was found: npos could not be less than the position of the
  // drive.
  EXPECT_LT(disk, drive) << "in node order";
  EXPECT_NE(std::string::npos, json.find("\"node\":\"/dev/sg10\"")) << json;
}

TEST_F(ToolTest, EveryCommandHasHelp) {
  std::string out;
  ASSERT_EQ(Tool({"--help"}, &out), 0);
  // The command table linked into this test is held against the help of the built program, so a
  // command added to the table is covered without a change here.
  for (const ToolCommand& c : Commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(out.find(std::string("  ") + c.name), std::string::npos) << out;
    std::string help;
    EXPECT_EQ(Tool({c.name, "--help"}, &help), 0);
    EXPECT_NE(help.find(std::string("Usage: tessera-scsi ") + c.name), std::string::npos) << help;
  }
}

}  // namespace
}  // namespace tessera::tools
