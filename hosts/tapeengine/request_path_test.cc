// The request path across the real processes when one of them waits or
// dies: a simulated library (changer-sim) split into three virtual
// libraries, the tape engine (tapeengine, loading libchgemu.so), the driver
// daemon (vhbadrv, started as a service) and hosts on the virtual adapter.
// Every test has a machine root of its own.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_store/registry_names.h"
#include "outside/changer_sim/sim_process.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_client/testing/virtual_adapter.h"
#include "port_driver/host_client.h"
#include "testing/driver_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
#include "testing/wait_and_read.h"

namespace tessera::tapeengine {
namespace {

namespace fs = std::filesystem;
using changer_sim::testing::SimulatedLibrary;
using scsi_host::Direction;
using scsi_host::HostAdapter;
using scsi_host::ScsiCommand;
using scsi_host::ScsiResult;
using tessera::testing::BinPath;
using tessera::testing::Subprocess;

// Guards against a hang only.

// Three drives, ten slots (the last holds the cleaning cartridge), one mail
// slot.
constexpr char kLibrary[] =
    "vendor E2ETEST\nproduct SPLIT LIB 3X10\nrevision 1.00\nserial RP-000001\n"
    "transport 1 0x0000\ndata_transfer 3 0x0001\nimport_export 1 0x0010\nstorage 10 0x0020\n"
    "cartridge 0x0020 VT0001L5 VT0002L5 VT0003L5 VT0004L5 VT0005L5 VT0006L5 VT0007L5 VT0008L5 "
    "VT0009L5\ncleaning 0x0029 CLN001L1\nmove_time_ms 0\n";

using tessera::testing::ReadFile;
using tessera::testing::WaitFor;

// Longer than the cleaning cartridge's wait (15 minutes, scaled).
constexpr std::uint32_t kPatientSeconds = 1500;

ScsiCommand Command(std::uint8_t target, std::vector<std::uint8_t> cdb, Direction direction,
                    std::uint32_t timeout_seconds = kPatientSeconds) {
  ScsiCommand command;
  command.target_id = target;
  command.cdb = std::move(cdb);
  command.direction = direction;
  command.timeout_seconds = timeout_seconds;
  return command;
}

// The element addresses of a virtual changer, from its MODE SENSE page 0x1D.
struct Elements {
  std::uint16_t picker = 0;
  std::uint16_t first_slot = 0;
  std::uint16_t slots = 0;
  std::uint16_t first_drive = 0;
  std::uint16_t last_slot() const { return static_cast<std::uint16_t>(first_slot + slots - 1); }
};

class RequestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "system32" / "drivers");
    std::ofstream(root_.path() / "system32" / "changers.txt")
        << "E2ETEST | SPLIT LIB 3X10 | 0x1 | 0x0 | 1 | 3 | 10 | 1 | 990 | test library\n";
    // The installation's image file names the driver program.
    std::ofstream(root_.path() / "system32" / "drivers" / "vhbadrv.sys")
        << BinPath("vhbadrv") << "\n";
    library_ = std::make_unique<SimulatedLibrary>(kLibrary);
    ASSERT_TRUE(library_->Start()) << library_->Output();
    const auto& absl = library_->absl();
    ASSERT_EQ(0,
              Tool({"tessera-engine-config", "add-library", "--board", std::to_string(absl.board),
                    "--bus", std::to_string(absl.bus), "--target", std::to_string(absl.id), "--lun",
                    std::to_string(absl.lun), "--probe", "--cleaning-slot", "10"}));
    ASSERT_EQ(0,
              Tool({"tessera", "split", "0", "--part", "1:2", "--part", "2:3", "--part", "3:4"}));
    engine_output_ = root_.path() / "engine.out";
    engine_ = std::make_unique<Subprocess>(std::vector<std::string>{BinPath("tapeengine")},
                                           engine_output_.string());
    ASSERT_TRUE(WaitFor([&] {
      return EngineLog().find("tapeengine: serving") != std::string::npos;
    })) << EngineLog();
    port_ = VirtualPort();
    ASSERT_GE(port_, 0);
  }

  void TearDown() override {
    if (engine_) {
      engine_->Signal(SIGTERM);
      engine_->WaitExitCode();
    }
    tessera::testing::StopDriverService();
  }

  int Tool(std::vector<std::string> args) {
    const fs::path out = root_.path() / ("tool-" + std::to_string(runs_++) + ".out");
    args[0] = BinPath(args[0]);
    Subprocess tool(args, out.string());
    const int code = tool.WaitExitCode();
    if (code != 0) ADD_FAILURE() << ReadFile(out);
    return code;
  }

  std::string EngineLog() const { return ReadFile(engine_output_); }

  int VirtualPort() const { return tessera::testing::VirtualAdapterPort(); }

  pid_t DriverPid() const {
    std::istringstream in(ReadFile(root_.path() / "run" / "services" / "vhbadrv.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // One command on a connection of its own, as concurrent hosts send them;
  // a data-in command reads `data_in` bytes.
  std::future<ScsiResult> Send(std::uint8_t target, std::vector<std::uint8_t> cdb,
                               DWORD* error_out = nullptr,
                               std::uint32_t timeout_seconds = kPatientSeconds,
                               std::uint32_t data_in = 0) {
    return std::async(std::launch::async, [=, this] {
      HostAdapter host;
      ScsiResult result;
      result.scsi_status = 0xFF;
      std::vector<std::uint8_t> data(data_in);
      DWORD rc = host.Open(static_cast<unsigned>(port_));
      if (rc == ERROR_SUCCESS) {
        rc = host.PassThrough(
            Command(target, cdb, data_in > 0 ? Direction::kIn : Direction::kNone, timeout_seconds),
            data, &result);
      }
      if (rc != ERROR_SUCCESS) result.scsi_status = 0xFF;
      if (error_out != nullptr) *error_out = rc;
      return result;
    });
  }

  // The moves that reached the library: (source, destination).
  std::vector<std::pair<std::uint16_t, std::uint16_t>> LibraryMoves() const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (const auto& c : changer_sim::testing::ReadCommandLog(library_->command_log())) {
      if (c.op == 0xA5 && c.cdb.size() >= 8) {
        out.push_back({static_cast<std::uint16_t>(c.cdb[4] << 8 | c.cdb[5]),
                       static_cast<std::uint16_t>(c.cdb[6] << 8 | c.cdb[7])});
      }
    }
    return out;
  }

  Elements ElementsOf(std::uint8_t target) {
    HostAdapter host;
    EXPECT_EQ(ERROR_SUCCESS, host.Open(static_cast<unsigned>(port_)));
    std::vector<std::uint8_t> page(255);
    ScsiResult result;
    // The changer's power-on report (a unit attention) comes with the first
    // command a host sends; take it with a TEST UNIT READY.
    host.PassThrough(Command(target, {0x00, 0, 0, 0, 0, 0}, Direction::kNone), {}, &result);
    EXPECT_EQ(ERROR_SUCCESS,
              host.PassThrough(Command(target, {0x1A, 0x08, 0x1D, 0, 255, 0}, Direction::kIn), page,
                               &result));
    EXPECT_EQ(0, result.scsi_status);
    const std::size_t at = 4 + page[3];  // after the header and block descriptors
    auto word = [&](std::size_t i) {
      return static_cast<std::uint16_t>(page[at + i] << 8 | page[at + i + 1]);
    };
    return Elements{word(2), word(6), word(8), word(14)};
  }

  static std::vector<std::uint8_t> Move(std::uint16_t picker, std::uint16_t from,
                                        std::uint16_t to) {
    return {0xA5,
            0,
            static_cast<std::uint8_t>(picker >> 8),
            static_cast<std::uint8_t>(picker),
            static_cast<std::uint8_t>(from >> 8),
            static_cast<std::uint8_t>(from),
            static_cast<std::uint8_t>(to >> 8),
            static_cast<std::uint8_t>(to),
            0,
            0,
            0,
            0};
  }

  tessera::testing::ScopedMachineRoot root_;
  std::unique_ptr<SimulatedLibrary> library_;
  std::unique_ptr<Subprocess> engine_;
  fs::path engine_output_;
  int port_ = -1;
  int runs_ = 0;
};

const std::vector<std::uint8_t> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};

// A holds the shared cleaning cartridge; B's load of it waits. Meanwhile
// B's questions from other hosts are answered, and so are A's commands (its
// unload, which ends B's wait, among them).
TEST_F(RequestPathTest, AWaitingLoadLeavesEveryLibraryAnswered) {
  const Elements a = ElementsOf(0);
  const Elements b = ElementsOf(1);
  ScsiResult load = Send(0, Move(a.picker, a.last_slot(), a.first_drive)).get();
  ASSERT_EQ(0, load.scsi_status);

  std::future<ScsiResult> b_load = Send(1, Move(b.picker, b.last_slot(), b.first_drive));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into its wait
  const std::vector<std::uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
  const std::vector<std::uint8_t> status = {0xB8, 0x10, 0, 0, 0xFF, 0xFF, 0, 0, 0x10, 0, 0, 0};
  struct Question {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::uint32_t data_in;
  };
  for (const Question& q : {Question{"TEST UNIT READY", kTestUnitReady, 0},
                            Question{"INQUIRY", inquiry, 36},
                            Question{"READ ELEMENT STATUS", status, 4096}}) {
    SCOPED_TRACE(q.name);
    DWORD rc = ERROR_GEN_FAILURE;
    EXPECT_EQ(0, Send(1, q.cdb, &rc, kPatientSeconds, q.data_in).get().scsi_status);
    EXPECT_EQ(ERROR_SUCCESS, rc);
    ASSERT_EQ(std::future_status::timeout, b_load.wait_for(std::chrono::seconds(0)))
        << "B's load ended before A gave the cartridge back";
  }
  EXPECT_EQ(0, Send(0, kTestUnitReady).get().scsi_status);
  EXPECT_EQ(0, Send(0, Move(a.picker, a.first_drive, a.last_slot())).get().scsi_status);
  EXPECT_EQ(0, b_load.get().scsi_status);
  // And back, for the next user.
  EXPECT_EQ(0, Send(1, Move(b.picker, b.first_drive, b.last_slot())).get().scsi_status);
}

// B's load with a time-out shorter than the wait for the cartridge: before
// its host gives up, B is told the cartridge is in use (NOT READY, 04/07;
// an answer, not the adapter's time-out), and when A gives the cartridge
// back, nothing moves for B.
TEST_F(RequestPathTest, ALoadPastItsHostsTimeOutIsToldSoAndNeverCarriedOut) {
  const Elements a = ElementsOf(0);
  const Elements b = ElementsOf(1);
  ASSERT_EQ(0, Send(0, Move(a.picker, a.last_slot(), a.first_drive)).get().scsi_status);
  DWORD rc = ERROR_GEN_FAILURE;
  // 300 s, scaled: a third of the cartridge's 15 minutes.
  const ScsiResult b_load = Send(1, Move(b.picker, b.last_slot(), b.first_drive), &rc, 300).get();
  EXPECT_EQ(ERROR_SUCCESS, rc);
  EXPECT_EQ(2, b_load.scsi_status);
  ASSERT_GE(b_load.sense.size(), 14u);
  EXPECT_EQ(0x02, b_load.sense[2] & 0x0F);
  EXPECT_EQ(0x04, b_load.sense[12]);
  EXPECT_EQ(0x07, b_load.sense[13]);

  ASSERT_EQ(0, Send(0, Move(a.picker, a.first_drive, a.last_slot())).get().scsi_status);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(2u, LibraryMoves().size()) << "a move for B after its host gave up";
}

// The driver daemon killed while hosts send commands: the tape engine says
// so, starts the driver service again and connects the port once more, and
// the virtual changers serve again without a restart of the engine.
TEST_F(RequestPathTest, VirtualChangersComeBackAfterTheDriverDies) {
  const pid_t first_driver = DriverPid();
  ASSERT_GT(first_driver, 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (std::uint8_t t = 0; t < 3; ++t) {
    load.emplace_back([&, t] {
      while (!stop.load()) {
        DWORD rc = 0;
        Send(t, kTestUnitReady, &rc).get();
        if (rc != ERROR_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(0, ::kill(first_driver, SIGKILL));

  EXPECT_TRUE(WaitFor([&] {
    return EngineLog().find("connected again; the virtual changers are back") != std::string::npos;
  })) << EngineLog();
  stop.store(true);
  for (auto& thread : load) thread.join();
  EXPECT_NE(EngineLog().find("the driver daemon has gone"), std::string::npos) << EngineLog();
  EXPECT_NE(DriverPid(), first_driver);
  ASSERT_EQ(VirtualPort(), port_);
  for (std::uint8_t t = 0; t < 3; ++t) {
    SCOPED_TRACE("target " + std::to_string(t));
    DWORD rc = 0;
    EXPECT_EQ(0, Send(t, kTestUnitReady, &rc).get().scsi_status);
    EXPECT_EQ(ERROR_SUCCESS, rc);
  }
}

}  // namespace
}  // namespace tessera::tapeengine
