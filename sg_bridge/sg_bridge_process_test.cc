// Unmodified programs that use SCSI generic devices (Debian's mtx, sg3-utils
// and the backup product's changer script) against the two virtual changers
// of a split library, through tessera-sg and the bridge; the physical
// library is read with tessera-scsi beside them. Real processes throughout:
// changer-sim, the tape engine host, the driver daemon. Each test has a
// machine root of its own; a test whose program is not installed is skipped.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/changer_sim/sim_process.h"
#include "platform/service_manager.h"
#include "testing/driver_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::sg_bridge {
namespace {

namespace fs = std::filesystem;
using changer_sim::testing::ExampleDescription;
using changer_sim::testing::SimulatedLibrary;
using tessera::testing::BinPath;
using tessera::testing::Subprocess;

constexpr char kMtx[] = "/usr/sbin/mtx";
constexpr char kChangerScript[] = "/etc/bacula/scripts/mtx-changer";
// Guards against a hang only.
constexpr auto kPatience = std::chrono::seconds(60);

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Installed(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return ::access(program.c_str(), X_OK) == 0;
}

struct ToolRun {
  int code;
  std::string out;  // standard output and error
};

// The demo's split: a 4-drive, 20-slot library (cleaning cartridge in its
// last slot) in two virtual libraries of two drives and ten slots each,
// presented by the tape engine.
class SgBridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = std::make_unique<SimulatedLibrary>(ExampleDescription("library-4x20.library"));
    ASSERT_TRUE(library_->Start()) << library_->Output();
    const auto& a = library_->absl();
    physical_ = std::to_string(a.board) + ":" + std::to_string(a.bus) + ":" + std::to_string(a.id) +
                ":" + std::to_string(a.lun);
    ToolRun add =
        Tool({BinPath("tessera-engine-config"), "add-library", "--board", std::to_string(a.board),
              "--bus", std::to_string(a.bus), "--target", std::to_string(a.id), "--lun",
              std::to_string(a.lun), "--probe", "--cleaning-slot", "20"});
    ASSERT_EQ(add.code, 0) << add.out;
    ToolRun split = Tool({BinPath("tessera"), "split", "0", "--part", "1,2:10", "--part", "3,4:9"});
    ASSERT_EQ(split.code, 0) << split.out;
    fs::create_directories(root_.path() / "system32" / "drivers");
    std::ofstream(root_.path() / "system32" / "drivers" / "vhbadrv.sys")
        << BinPath("vhbadrv") << "\n";
    engine_output_ = root_.path() / "engine.out";
    engine_ = std::make_unique<Subprocess>(std::vector<std::string>{BinPath("tapeengine")},
                                           engine_output_.string());
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(engine_output_).find("tapeengine: serving") != std::string::npos ||
             !engine_->running();
    }));
    ASSERT_NE(ReadFile(engine_output_).find("tapeengine: serving"), std::string::npos)
        << ReadFile(engine_output_);
    a_ = Dev("virtual-1-0");
    b_ = Dev("virtual-1-1");
    ASSERT_TRUE(fs::is_symlink(a_) && fs::is_symlink(b_)) << ReadFile(engine_output_);
    // Each virtual changer reports its power-on once, as a real one does; a
    // host takes it with its first command. Take it here, so that every case
    // starts from a changer that has nothing to report.
    for (const char* changer : {"virtual:1:0", "virtual:1:1"}) {
      Subprocess wait({BinPath("tessera-scsi"), "wait", changer},
                      (root_.path() / "wait.out").string());
      ASSERT_EQ(wait.WaitExitCode(), 0) << ReadFile(root_.path() / "wait.out");
    }
  }

  void TearDown() override {
    StopEngine();
    tessera::testing::StopDriverService();
  }

  void StopEngine() {
    if (!engine_ || !engine_->running()) return;
    engine_->Signal(SIGTERM);
    if (!WaitFor([&] { return !engine_->running(); })) engine_->Kill();
    engine_->Wait();
  }

  template <typename Predicate>
  static bool WaitFor(Predicate done) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string Dev(const std::string& name) const { return (root_.path() / "dev" / name).string(); }

  ToolRun Tool(std::vector<std::string> argv) {
    const fs::path out = root_.path() / ("run-" + std::to_string(runs_++) + ".out");
    Subprocess process(std::move(argv), out.string());
    const int code = process.WaitExitCode();
    return {code, ReadFile(out)};
  }
  // PROGRAM ARGS... under the bridge, as a user runs it.
  ToolRun Bridged(std::vector<std::string> argv) {
    argv.insert(argv.begin(), BinPath("tessera-sg"));
    return Tool(std::move(argv));
  }
  ToolRun Mtx(const std::string& device, std::vector<std::string> args) {
    args.insert(args.begin(), {kMtx, "-f", device});
    return Bridged(std::move(args));
  }
  std::string Physical() {
    ToolRun status = Tool({BinPath("tessera-scsi"), "status", physical_});
    EXPECT_EQ(status.code, 0) << status.out;
    return status.out;
  }

  tessera::testing::ScopedMachineRoot root_;
  std::unique_ptr<SimulatedLibrary> library_;
  std::unique_ptr<Subprocess> engine_;
  fs::path engine_output_;
  std::string physical_;
  std::string a_, b_;  // the two virtual changers' device paths
  std::atomic<int> runs_{0};
};

// The lines of `text` that contain `piece`.
bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::string each;
  while (std::getline(in, each)) {
    while (!each.empty() && each.back() == ' ') each.pop_back();
    if (each == line) return true;
  }
  return false;
}

TEST_F(SgBridgeProcessTest, MtxDrivesEachVirtualChangerOverItsOwnCartridges) {
  if (!Installed(kMtx)) GTEST_SKIP() << "mtx is not installed";
  ToolRun first = Mtx(a_, {"status"});
  ToolRun second = Mtx(b_, {"status"});
  ASSERT_EQ(first.code, 0) << first.out;
  ASSERT_EQ(second.code, 0) << second.out;
  // Each sees its own run of slots and the shared cleaning cartridge.
  EXPECT_NE(first.out.find("2 Drives, 13 Slots ( 2 Import/Export )"), std::string::npos)
      << first.out;
  EXPECT_TRUE(HasLine(first.out, "      Storage Element 10:Full :VolumeTag=LB0010L5")) << first.out;
  EXPECT_TRUE(HasLine(first.out, "      Storage Element 11:Full :VolumeTag=CLN001L1")) << first.out;
  EXPECT_EQ(first.out.find("LB0011L5"), std::string::npos) << first.out;
  EXPECT_TRUE(HasLine(second.out, "      Storage Element 1:Full :VolumeTag=LB0011L5"))
      << second.out;
  EXPECT_TRUE(HasLine(second.out, "      Storage Element 7:Empty")) << second.out;
  for (const char* other : {"LB0001L5", "LB0010L5"}) {
    EXPECT_EQ(second.out.find(other), std::string::npos) << second.out;
  }
  // The serial-number name leads to the same changer.
  ToolRun by_serial = Mtx(Dev("00LIB420-004711"), {"status"});
  EXPECT_EQ(by_serial.code, 0) << by_serial.out;
  EXPECT_NE(by_serial.out.find("VolumeTag=LB0010L5"), std::string::npos) << by_serial.out;

  // The alternative READ ELEMENT STATUS (element by element type) shows the same.
  ToolRun alternative = Mtx(a_, {"altres", "status"});
  EXPECT_EQ(alternative.code, 0) << alternative.out;
  EXPECT_NE(alternative.out.find("Data Transfer Element 1:Empty"), std::string::npos)
      << alternative.out;
  ToolRun inquiry = Mtx(a_, {"inquiry"});
  EXPECT_EQ(inquiry.code, 0) << inquiry.out;
  EXPECT_NE(inquiry.out.find("Product Type: Medium Changer"), std::string::npos) << inquiry.out;
  EXPECT_NE(inquiry.out.find("Vendor ID: 'SIMLIB  '"), std::string::npos) << inquiry.out;

  // On the first: load, transfer through a mail slot (a virtual changer
  // moves between its slots and mail slots, drives and slots), unload;
  // inventory; first and next.
  for (std::vector<std::string> step :
       std::vector<std::vector<std::string>>{{"load", "1", "0"},
                                             {"transfer", "2", "12"},
                                             {"transfer", "12", "1"},
                                             {"unload", "2", "0"},
                                             {"inventory"},
                                             {"first", "1"},
                                             {"next", "1"},
                                             {"unload", "2", "1"}}) {
    ToolRun run = Mtx(a_, step);
    EXPECT_EQ(run.code, 0) << step[0] << ": " << run.out;
  }
  // On the second, at the same time as the first's state stands.
  for (std::vector<std::string> step :
       std::vector<std::vector<std::string>>{{"load", "3", "1"},
                                             {"transfer", "6", "11"},
                                             {"transfer", "11", "7"},
                                             {"unload", "3", "1"}}) {
    ToolRun run = Mtx(b_, step);
    EXPECT_EQ(run.code, 0) << step[0] << ": " << run.out;
  }
  first = Mtx(a_, {"status"});
  second = Mtx(b_, {"status"});
  EXPECT_TRUE(HasLine(first.out, "      Storage Element 1:Full :VolumeTag=LB0002L5")) << first.out;
  EXPECT_TRUE(HasLine(first.out, "      Storage Element 2:Full :VolumeTag=LB0001L5")) << first.out;
  EXPECT_TRUE(HasLine(first.out, "Data Transfer Element 1:Empty")) << first.out;
  EXPECT_TRUE(HasLine(second.out, "      Storage Element 6:Empty")) << second.out;
  EXPECT_TRUE(HasLine(second.out, "      Storage Element 7:Full :VolumeTag=LB0016L5"))
      << second.out;

  // The physical library holds the same: virtual slot k of the second is
  // physical slot 10 + k.
  const std::string physical = Physical();
  for (const char* line :
       {"      Storage Element 1:Full :VolumeTag=LB0002L5",
        "      Storage Element 2:Full :VolumeTag=LB0001L5",
        "      Storage Element 4:Full :VolumeTag=LB0004L5", "      Storage Element 16:Empty",
        "      Storage Element 17:Full :VolumeTag=LB0016L5",
        "      Storage Element 20:Full :VolumeTag=CLN001L1", "Data Transfer Element 0:Empty",
        "Data Transfer Element 3:Empty"}) {
    EXPECT_TRUE(HasLine(physical, line)) << line << "\n" << physical;
  }
}

// The shared cleaning cartridge in use, with unmodified mtx: A holds it, and
// B's load of it fails at mtx's own time-out (never "done") while B answers
// its status to another host meanwhile; when A gives the cartridge back,
// nothing moves for B.
TEST_F(SgBridgeProcessTest, MtxLoadOfTheCleaningCartridgeInUseFailsAndIsNeverCarriedOut) {
  if (!Installed(kMtx)) GTEST_SKIP() << "mtx is not installed";
  ASSERT_EQ(Mtx(a_, {"load", "11", "1"}).code, 0);  // A's last slot, its second drive
  auto b_load = std::async(std::launch::async, [&] { return Mtx(b_, {"load", "10", "0"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ToolRun status = Mtx(b_, {"status"});
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_TRUE(HasLine(status.out, "Data Transfer Element 0:Empty")) << status.out;
  if (Installed("sg_turs")) {
    ToolRun ready = Bridged({"sg_turs", b_});
    EXPECT_EQ(ready.code, 0) << ready.out;
  }
  ASSERT_EQ(b_load.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "B's load ended while A held the cartridge";
  const ToolRun load = b_load.get();
  EXPECT_NE(load.code, 0) << load.out;
  EXPECT_EQ(load.out.find("done"), std::string::npos) << load.out;

  ASSERT_EQ(Mtx(a_, {"unload", "11", "1"}).code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string physical = Physical();
  for (const char* line : {"      Storage Element 20:Full :VolumeTag=CLN001L1",
                           "Data Transfer Element 1:Empty", "Data Transfer Element 2:Empty"}) {
    EXPECT_TRUE(HasLine(physical, line)) << line << "\n" << physical;
  }
}

TEST_F(SgBridgeProcessTest, Sg3UtilsInquireAndSendRawCommands) {
  if (!Installed("sg_inq") || !Installed("sg_raw")) GTEST_SKIP() << "sg3-utils is not installed";
  ToolRun standard = Bridged({"sg_inq", a_});
  EXPECT_EQ(standard.code, 0) << standard.out;
  EXPECT_NE(standard.out.find("Peripheral device type: medium changer"), std::string::npos)
      << standard.out;
  EXPECT_NE(standard.out.find("Vendor identification: SIMLIB"), std::string::npos) << standard.out;
  // Each virtual changer's unit serial number is its own.
  for (const auto& [device, serial] :
       {std::pair{a_, "00LIB420-004711"}, std::pair{b_, "01LIB420-004711"}}) {
    ToolRun page = Bridged({"sg_inq", "--page=0x80", device});
    EXPECT_EQ(page.code, 0) << page.out;
    EXPECT_NE(page.out.find(std::string("Unit serial number: ") + serial), std::string::npos)
        << page.out;
  }
  // The pages it offers, and a device identification of each changer's own.
  ToolRun pages = Bridged({"sg_inq", "--page=0x00", a_});
  EXPECT_EQ(pages.code, 0) << pages.out;
  EXPECT_NE(pages.out.find("00 80 83"), std::string::npos) << pages.out;
  ToolRun id_a = Bridged({"sg_inq", "--page=0x83", a_});
  ToolRun id_b = Bridged({"sg_inq", "--page=0x83", b_});
  EXPECT_EQ(id_a.code, 0) << id_a.out;
  EXPECT_EQ(id_b.code, 0) << id_b.out;
  EXPECT_NE(id_a.out.find("Device Identification page"), std::string::npos) << id_a.out;
  EXPECT_NE(id_a.out, id_b.out);
  ToolRun ready = Bridged({"sg_raw", a_, "00", "00", "00", "00", "00", "00"});
  EXPECT_EQ(ready.code, 0) << ready.out;
  EXPECT_NE(ready.out.find("SCSI Status: Good"), std::string::npos) << ready.out;
  ToolRun inquiry = Bridged({"sg_raw", "-r", "36", b_, "12", "00", "00", "00", "24", "00"});
  EXPECT_EQ(inquiry.code, 0) << inquiry.out;
  EXPECT_NE(inquiry.out.find("SIMLIB"), std::string::npos) << inquiry.out;
  // MODE SENSE, element address assignment page: two drives, 2 mail slots.
  ToolRun mode = Bridged({"sg_raw", "-r", "64", a_, "1a", "08", "1d", "00", "40", "00"});
  EXPECT_EQ(mode.code, 0) << mode.out;
  EXPECT_NE(mode.out.find("1d 12"), std::string::npos) << mode.out;
  // A command the changer refuses: CHECK CONDITION with its sense.
  ToolRun refused = Bridged({"sg_raw", a_, "1b", "00", "00", "00", "02", "00"});
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_NE(refused.out.find("Illegal Request"), std::string::npos) << refused.out;
}

// A target where no virtual library stands answers as an empty target: no
// connection. Enabled once the request entry reports such a target as not
// connected (1167) rather than with a CHECK CONDITION.
TEST_F(SgBridgeProcessTest, EmptyTargetAnswersNoConnect) {
  if (!Installed("sg_raw")) GTEST_SKIP() << "sg3-utils is not installed";
  // The node lies in a second folder whose run/ is this machine's, since the
  // tape engine keeps only its own changers' nodes.
  const fs::path other = root_.path() / "other";
  fs::create_directories(other / "dev" / ".nodes");
  fs::create_directory_symlink(root_.path() / "run", other / "run");
  std::ofstream(other / "dev" / ".nodes" / "scsi1-0-5-0") << "port 1\nbus 0\ntarget 5\nlun 0\n";
  ToolRun empty =
      Bridged({"sg_raw", "-r", "36", (other / "dev" / ".nodes" / "scsi1-0-5-0").string(), "12",
               "00", "00", "00", "24", "00"});
  EXPECT_NE(empty.code, 0) << empty.out;
  EXPECT_NE(empty.out.find("DID_NO_CONNECT"), std::string::npos) << empty.out;
}

TEST_F(SgBridgeProcessTest, BackupChangerScriptListsLoadsAndUnloads) {
  if (!Installed(kMtx) || ::access(kChangerScript, X_OK) != 0) {
    GTEST_SKIP() << "mtx or the backup product's changer script is not installed";
  }
  // Its temporary files go to the backup product's working folder.
  if (::access("/var/lib/bacula", W_OK) != 0) GTEST_SKIP() << "/var/lib/bacula is not writable";
  // The script waits for the tape drive to report ready after a load; the
  // drives here are not simulated, so `mt` answers ready.
  const fs::path stub = root_.path() / "stub-bin";
  fs::create_directories(stub);
  std::ofstream(stub / "mt") << "#!/bin/sh\necho 'ONLINE drive status'\n";
  fs::permissions(stub / "mt", fs::perms::owner_all);
  ::setenv("PATH", (stub.string() + ":" + std::getenv("PATH")).c_str(), 1);
  auto script = [&](const std::string& device, std::vector<std::string> args) {
    args.insert(args.begin(), {kChangerScript, device});
    return Bridged(std::move(args));
  };

  ToolRun slots = script(b_, {"slots"});
  EXPECT_EQ(slots.code, 0) << slots.out;
  EXPECT_EQ(slots.out, "12\n");
  ToolRun list = script(b_, {"list"});
  EXPECT_EQ(list.code, 0) << list.out;
  EXPECT_EQ(list.out,
            "1:LB0011L5\n2:LB0012L5\n3:LB0013L5\n4:LB0014L5\n5:LB0015L5\n6:LB0016L5\n"
            "10:CLN001L1\n");
  ToolRun other = script(a_, {"list"});
  EXPECT_NE(other.out.find("1:LB0001L5\n"), std::string::npos) << other.out;
  EXPECT_EQ(other.out.find("LB0011L5"), std::string::npos) << other.out;

  ToolRun load = script(b_, {"load", "2", "/dev/null", "1"});
  EXPECT_EQ(load.code, 0) << load.out;
  ToolRun loaded = script(b_, {"loaded", "0", "/dev/null", "1"});
  EXPECT_EQ(loaded.out, "2\n");
  ToolRun all = script(b_, {"listall"});
  EXPECT_EQ(all.code, 0) << all.out;
  EXPECT_TRUE(HasLine(all.out, "D:0:E")) << all.out;
  EXPECT_TRUE(HasLine(all.out, "D:1:F:2:LB0012L5")) << all.out;
  EXPECT_TRUE(HasLine(all.out, "S:2:E")) << all.out;
  EXPECT_TRUE(HasLine(all.out, "S:7:E")) << all.out;
  EXPECT_TRUE(HasLine(all.out, "S:10:F:CLN001L1")) << all.out;
  const std::string physical_loaded = Physical();
  EXPECT_TRUE(HasLine(physical_loaded, "      Storage Element 12:Empty")) << physical_loaded;
  EXPECT_NE(physical_loaded.find("Data Transfer Element 3:Full"), std::string::npos)
      << physical_loaded;

  ToolRun unload = script(b_, {"unload", "2", "/dev/null", "1"});
  EXPECT_EQ(unload.code, 0) << unload.out;
  EXPECT_EQ(script(b_, {"loaded", "0", "/dev/null", "1"}).out, "0\n");
  for (std::pair<const char*, const char*> move : {std::pair{"5", "11"}, std::pair{"11", "8"}}) {
    ToolRun transfer = script(b_, {"transfer", move.first, move.second});
    EXPECT_EQ(transfer.code, 0) << transfer.out;
  }
  const std::string physical = Physical();
  for (const char* line :
       {"      Storage Element 12:Full :VolumeTag=LB0012L5", "      Storage Element 15:Empty",
        "      Storage Element 18:Full :VolumeTag=LB0015L5", "Data Transfer Element 3:Empty"}) {
    EXPECT_TRUE(HasLine(physical, line)) << line << "\n" << physical;
  }
}

TEST_F(SgBridgeProcessTest, DescriptorsWorkWhenCopiedForkedExecutedAndShared) {
  // A device whose host side is not there: a node of a machine root with no
  // driver daemon.
  const fs::path gone = root_.path() / "elsewhere" / "dev" / ".nodes";
  fs::create_directories(gone);
  std::ofstream(gone / "scsi7-0-0-0") << "port 7\nbus 0\ntarget 0\nlun 0\n";
  const std::string check = (fs::path(BinPath("tessera-sg")).parent_path().parent_path() / "tests" /
                             "sg_descriptor_check")
                                .string();
  ToolRun run = Bridged({check, a_, (gone / "scsi7-0-0-0").string()});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("all checks passed"), std::string::npos) << run.out;
  // Without the bridge the same path is a plain file, not a SCSI device.
  ToolRun plain = Tool({check, a_});
  EXPECT_NE(plain.code, 0) << plain.out;
}

TEST_F(SgBridgeProcessTest, DevicePathsFollowTheTapeEngine) {
  ToolRun list = Tool({BinPath("tessera-sg"), "--list"});
  EXPECT_EQ(list.code, 0) << list.out;
  EXPECT_NE(list.out.find(a_ + "\n    medium changer at virtual:1:0, SIMLIB LIBRARY 4X20, serial "
                               "00LIB420-004711\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find(Dev("01LIB420-004711") + "\n    medium changer at virtual:1:1"),
            std::string::npos)
      << list.out;
  // A device is a character device to a program under the bridge.
  ToolRun stat_run = Bridged({"stat", "-L", "-c", "%F %t", a_});
  EXPECT_EQ(stat_run.code, 0) << stat_run.out;
  EXPECT_EQ(stat_run.out, "character special file 15\n");

  StopEngine();
  EXPECT_FALSE(fs::exists(fs::symlink_status(a_)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dev("00LIB420-004711"))));
  ToolRun after = Tool({BinPath("tessera-sg"), "--list"});
  EXPECT_NE(after.out.find("no virtual changer device paths"), std::string::npos) << after.out;

  if (!Installed("sg_raw")) return;
  // A program that still holds a node's path after the engine stopped, then
  // after the driver daemon stopped too: no connection, not a hang.
  const fs::path stale = root_.path() / "dev" / ".nodes" / "scsi1-0-0-0";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "port 1\nbus 0\ntarget 0\nlun 0\n";
  ToolRun without_engine =
      Bridged({"sg_raw", "-r", "36", stale.string(), "12", "00", "00", "00", "24", "00"});
  EXPECT_NE(without_engine.out.find("DID_NO_CONNECT"), std::string::npos) << without_engine.out;
  TearDown();
  ToolRun without_driver =
      Bridged({"sg_raw", "-r", "36", stale.string(), "12", "00", "00", "00", "24", "00"});
  EXPECT_NE(without_driver.out.find("DID_NO_CONNECT"), std::string::npos) << without_driver.out;
}

}  // namespace
}  // namespace tessera::sg_bridge
