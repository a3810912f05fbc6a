// A serving tape engine reloaded again and again, as an administrator changes
// the configuration over days: real processes throughout (two simulated
// libraries, each split in two, the tape engine, the driver daemon, hosts on
// the virtual adapter and through the SCSI generic bridge). What a reload
// does not change answers throughout, nothing of the engine or the driver
// grows, and a reload that cannot be served leaves the previous
// configuration serving. Every test has a machine root of its own.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_store/registry_names.h"
#include "hosts/tapeengine/engine_presence.h"
#include "hosts/tapeengine/reload_request.h"
#include "outside/changer_sim/sim_process.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_client/testing/virtual_adapter.h"
#include "port_driver/host_client.h"
#include "port_driver/remote_device_port.h"
#include "testing/driver_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
#include "testing/trial_count.h"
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
using tessera::testing::ReadFile;
using tessera::testing::Subprocess;
using tessera::testing::WaitFor;

constexpr char kMtx[] = "/usr/sbin/mtx";

// Four drives, ten slots (the last holds the cleaning cartridge), a mail slot.
std::string Description(const std::string& name) {
  return "vendor E2ETEST\nproduct RELOAD LIB\nrevision 1.00\nserial RL-" + name +
         "\ntransport 1 0x0000\ndata_transfer 4 0x0001\nimport_export 1 0x0010\n"
         "storage 10 0x0020\ncartridge 0x0020 " +
         name + "01 " + name + "02 " + name + "03 " + name + "04\ncleaning 0x0029 CLN-" + name +
         "\nmove_time_ms 0\n";
}

// The second library's splits, one after another: two parts, three, none.
const std::vector<std::vector<std::string>> kSecondLibrarySplits = {
    {"split", "5", "--part", "6,7:5", "--part", "8,9:4"},
    {"split", "5", "--part", "6:3", "--part", "7:3", "--part", "8,9:3"},
};

// A process's open descriptors and threads. A driver connection's shared
// page keeps a descriptor of its own only until its first reply carries it
// to the peer (a worker that never got a request still holds it): those are
// left out, as they follow the connections, which are counted.
struct Counts {
  int fds = 0;
  int tasks = 0;
  bool operator==(const Counts&) const = default;
};

Counts CountsOf(pid_t pid) {
  Counts c;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec).string().find("memfd:tessera-doorbell") ==
        std::string::npos) {
      ++c.fds;
    }
  }
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)entry;
    ++c.tasks;
  }
  return c;
}

// Resident memory of a process, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  long kib = 0;
  while (in >> word) {
    if (word == "VmRSS:") in >> kib;
  }
  return kib;
}

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << c.fds << " descriptors, " << c.tasks << " threads";
}

ScsiCommand Command(std::uint8_t target, std::vector<std::uint8_t> cdb, Direction direction) {
  ScsiCommand command;
  command.target_id = target;
  command.cdb = std::move(cdb);
  command.direction = direction;
  command.timeout_seconds = 1500;  // beyond the cleaning cartridge's 15 minutes, scaled
  return command;
}

std::vector<std::uint8_t> Move(std::uint16_t from, std::uint16_t to) {
  return {0xA5, 0, 0, 0, static_cast<std::uint8_t>(from >> 8), static_cast<std::uint8_t>(from),
          static_cast<std::uint8_t>(to >> 8), static_cast<std::uint8_t>(to), 0, 0, 0, 0};
}

const std::vector<std::uint8_t> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kStatus = {0xB8, 0x10, 0, 0, 0xFF, 0xFF, 0, 0, 0x10, 0, 0, 0};

class ReloadTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(root_.path() / "system32" / "drivers");
    std::ofstream(root_.path() / "system32" / "changers.txt")
        << "E2ETEST | RELOAD LIB | 0x1 | 0x0 | 1 | 4 | 10 | 1 | 991 | reload test library\n";
    std::ofstream(root_.path() / "system32" / "drivers" / "vhbadrv.sys")
        << BinPath("vhbadrv") << "\n";
    for (auto* library : {&one_, &two_}) {
      ASSERT_TRUE(library->Start()) << library->Output();
      const auto& a = library->absl();
      ASSERT_EQ(0, Tool({"tessera-engine-config", "add-library", "--board",
                         std::to_string(a.board), "--bus", std::to_string(a.bus), "--target",
                         std::to_string(a.id), "--lun", std::to_string(a.lun), "--probe",
                         "--cleaning-slot", "10"})
                       .code);
    }
    // DEVICE0 and DEVICE5, each in two: targets 0 and 1, then 2 and 3.
    ASSERT_EQ(0, Tool({"tessera", "split", "0", "--part", "1,2:5", "--part", "3,4:4"}).code);
    ASSERT_EQ(0, Tool(WithProgram(kSecondLibrarySplits[0])).code);
    // The service manager's socket, as systemd gives a unit's process.
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string notify = (root_.path() / "notify").string();
    ASSERT_LT(notify.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, notify.data(), notify.size());
    ASSERT_EQ(0, ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    engine_output_ = root_.path() / "engine.out";
    engine_ = std::make_unique<Subprocess>(std::vector<std::string>{BinPath("tapeengine")},
                                           engine_output_.string());
    ASSERT_TRUE(WaitFor([&] {
      return EngineLog().find("tapeengine: serving") != std::string::npos || !engine_->running();
    })) << EngineLog();
    ASSERT_NE(EngineLog().find("tapeengine: serving 4"), std::string::npos) << EngineLog();
    port_ = tessera::testing::VirtualAdapterPort();
    ASSERT_GE(port_, 0);
    // Each changer's power-on report, taken as its host's first command
    // takes it, and a first command of each.
    for (std::uint8_t t = 0; t < 4; ++t) {
      Send(t, kTestUnitReady);
      ASSERT_TRUE(Good(t, kTestUnitReady)) << "target " << int{t};
    }
  }

  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (engine_) {
      engine_->Signal(SIGTERM);
      engine_->WaitExitCode();
    }
    tessera::testing::StopDriverService();
  }

  struct ToolRun {
    int code;
    std::string out;
  };
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), "tessera");
    return args;
  }
  ToolRun Tool(std::vector<std::string> args) {
    const fs::path out = root_.path() / ("tool-" + std::to_string(runs_++) + ".out");
    args[0] = BinPath(args[0]);
    Subprocess tool(args, out.string());
    const int code = tool.WaitExitCode();
    return {code, ReadFile(out)};
  }

  std::string EngineLog() const { return ReadFile(engine_output_); }
  // What the engine told the service manager since the last call.
  std::string Notified() {
    std::string all;
    char message[1024];
    for (ssize_t n; (n = ::recv(notify_fd_, message, sizeof message, 0)) > 0;) {
      all.append(message, static_cast<std::size_t>(n)).push_back('\n');
    }
    return all;
  }
  pid_t DriverPid() const {
    std::istringstream in(ReadFile(root_.path() / "run" / "services" / "vhbadrv.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  fs::path Dev(const std::string& name) const { return root_.path() / "dev" / name; }
  std::string VirtualName(int target) const {
    return "virtual-" + std::to_string(port_) + "-" + std::to_string(target);
  }

  // One command on a connection of its own; *error the adapter's error.
  ScsiResult Send(std::uint8_t target, const std::vector<std::uint8_t>& cdb,
                  DWORD* error = nullptr) {
    HostAdapter host;
    ScsiResult result;
    result.scsi_status = 0xFF;
    std::vector<std::uint8_t> data(cdb[0] == 0xB8 ? 4096 : 0);
    DWORD rc = host.Open(static_cast<unsigned>(port_));
    if (rc == ERROR_SUCCESS) {
      rc = host.PassThrough(Command(target, cdb, data.empty() ? Direction::kNone : Direction::kIn),
                            data, &result);
    }
    if (error != nullptr) *error = rc;
    return result;
  }
  bool Good(std::uint8_t target, const std::vector<std::uint8_t>& cdb) {
    DWORD rc = ERROR_GEN_FAILURE;
    const ScsiResult result = Send(target, cdb, &rc);
    return rc == ERROR_SUCCESS && result.scsi_status == 0;
  }

  // One reload as the administrator asks for it; the engine's answer.
  // SIGHUP, or with `request` a byte in the engine's request FIFO (as an
  // administrator who may not signal the service's user asks).
  ::tapeengine::ReloadReport Sighup(bool request = false) {
    const std::uint64_t before = ::tapeengine::LastReload() ? ::tapeengine::LastReload()->count : 0;
    if (request) {
      EXPECT_TRUE(::tapeengine::SendReloadRequest()) << std::strerror(errno);
    } else {
      ::kill(engine_->pid(), SIGHUP);
    }
    ::tapeengine::ReloadReport report;
    WaitFor(
        [&] {
          const auto now = ::tapeengine::LastReload();
          if (!now || now->count <= before) return false;
          report = *now;
          return true;
        },
        std::chrono::seconds(30));
    return report;
  }

  // Counts of a process once they settle at `want` (threads that end by
  // themselves, connections being closed), or as they are after 5 s.
  static Counts Settled(pid_t pid, const Counts& want) {
    Counts now = CountsOf(pid);
    WaitFor([&] { return (now = CountsOf(pid)) == want; }, std::chrono::seconds(5));
    return now;
  }
  // Counts of a process once they have not changed for half a second.
  static Counts Steady(pid_t pid) {
    Counts last = CountsOf(pid);
    int same = 0;
    for (int round = 0; round < 50 && same < 5; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Counts now = CountsOf(pid);
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }
  // Kills the driver daemon and waits until the engine has connected again.
  void KillDriver() {
    const pid_t driver = DriverPid();
    ASSERT_GT(driver, 0);
    const std::size_t back = EngineLog().size();
    ASSERT_EQ(0, ::kill(driver, SIGKILL));
    ASSERT_TRUE(WaitFor([&] {
      return EngineLog().find("connected again; the virtual changers are back", back) !=
             std::string::npos;
    })) << EngineLog().substr(back);
  }

  tessera::testing::ScopedMachineRoot root_;
  SimulatedLibrary one_{Description("ONE")};
  // Its first move takes half a second (at the tests' time scale).
  SimulatedLibrary two_{Description("TWO"), {"--fault", "slow_move 1 50000"}};
  std::unique_ptr<Subprocess> engine_;
  fs::path engine_output_;
  int notify_fd_ = -1;
  int port_ = -1;
  std::atomic<int> runs_{0};
};

// Hosts looping on the first library's virtual changers: on the adapter
// (target 0 with moves of its own cartridge, target 1 with questions),
// through the bridge with unmodified mtx, and a look at their device paths
// every 10 ms. Counted until Stop.
class LoopingHosts {
 public:
  // Without `commands`, only the looks at the device paths.
  LoopingHosts(ReloadTest* test, std::vector<std::string> names, bool commands = true)
      : names_(std::move(names)) {
    if (commands) Send(test);
    threads_.emplace_back([this, test] {
      while (!stop_.load()) {
        for (const std::string& name : names_) {
          std::error_code ec;
          if (!fs::exists(test->Dev(name), ec)) ++missing;
        }
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~LoopingHosts() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  std::atomic<int> failed{0}, commands{0}, mtx_failed{0}, mtx_runs{0}, missing{0}, looks{0};

 private:
  void Send(ReloadTest* test) {
    threads_.emplace_back([this, test] {
      while (!stop_.load()) {
        for (const auto& cdb : {kTestUnitReady, kStatus, Move(0x20, 0x01), Move(0x01, 0x20)}) {
          Count(test->Good(0, cdb));
        }
      }
    });
    threads_.emplace_back([this, test] {
      while (!stop_.load()) {
        for (const auto& cdb : {kTestUnitReady, kStatus}) Count(test->Good(1, cdb));
      }
    });
    if (::access(kMtx, X_OK) == 0) {
      threads_.emplace_back([this, test] {
        while (!stop_.load()) {
          const auto run =
              test->Tool({"tessera-sg", kMtx, "-f", test->Dev(names_[1]).string(), "status"});
          if (run.code != 0) ++mtx_failed;
          ++mtx_runs;
        }
      });
    }
  }
  void Count(bool good) {
    if (!good) ++failed;
    ++commands;
  }
  std::vector<std::string> names_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The first library's virtual changers are looped on by hosts while the
// second library is split, resplit and unsplit with --apply, and bare
// SIGHUPs come between, one reload while a load waits for the first
// library's cleaning cartridge: not one command of theirs fails, their
// device paths are there at every look, and nothing grows.
TEST_F(ReloadTest, UnchangedVirtualChangersAnswerThroughEveryReload) {
  const std::vector<std::string> names = {VirtualName(0), VirtualName(1), "00RL-ONE", "01RL-ONE"};
  auto check = [&](LoopingHosts& hosts, const char* phase) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(0, hosts.failed.load()) << "of " << hosts.commands.load() << " commands";
    EXPECT_EQ(0, hosts.mtx_failed.load()) << "of " << hosts.mtx_runs.load() << " runs of mtx";
    EXPECT_EQ(0, hosts.missing.load()) << "of " << hosts.looks.load() << " looks at the paths";
  };
  {
    LoopingHosts hosts(this, names);
    // During a load that waits for the cleaning cartridge: target 1 holds it
    // (its last slot, the shared 0x29), target 0 asks for it (its last slot
    // 0x25 stands for the same).
    ASSERT_TRUE(WaitFor([&] { return hosts.commands.load() > 20; }));
    hosts.Stop();  // target 0's moves would meet the cleaning cartridge's
    LoopingHosts paths(this, names, /*commands=*/false);
    ASSERT_TRUE(Good(1, Move(0x29, 0x03)));
    auto waiting = std::async(std::launch::async, [&] { return Good(0, Move(0x25, 0x02)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, Tool({"tessera", "unsplit", "5"}).code);
    EXPECT_EQ(0, Tool(WithProgram(kSecondLibrarySplits[1])).code);
    EXPECT_EQ(0u, Sighup().status);
    EXPECT_TRUE(Good(0, kTestUnitReady)) << "the waiting changer answers after the reload";
    EXPECT_TRUE(Good(0, kStatus));
    ASSERT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::seconds(0)));
    EXPECT_TRUE(Good(1, Move(0x03, 0x29)));
    EXPECT_TRUE(waiting.get()) << "the load that waited through the reload";
    EXPECT_TRUE(Good(0, Move(0x02, 0x25)));
    paths.Stop();
    check(hosts, "around the wait");
    check(paths, "during the wait");
  }
  // What the hosts made once (store connections, handles of named mutexes
  // their threads used) is there now: the counts from here on are flat.
  const Counts engine_start = Steady(engine_->pid());
  const Counts driver_start = Steady(DriverPid());

  LoopingHosts hosts(this, names);
  // Rounds of three: unsplit --apply, a split --apply (two parts, then
  // three, in turn), a bare SIGHUP.
  // Fewer with a sanitizer, where every process is several times slower.
  const int kReloads = tessera::testing::TrialCount(200, 30);
  for (int i = 0; i < kReloads; ++i) {
    SCOPED_TRACE("reload " + std::to_string(i));
    if (i % 3 == 0) {
      const ToolRun unsplit = Tool({"tessera", "unsplit", "5", "--apply"});
      EXPECT_EQ(0, unsplit.code) << unsplit.out;
    } else if (i % 3 == 1) {
      std::vector<std::string> split = WithProgram(kSecondLibrarySplits[(i / 3) % 2]);
      split.push_back("--apply");
      const ToolRun run = Tool(split);
      EXPECT_EQ(0, run.code) << run.out;
    } else {
      EXPECT_EQ(0u, Sighup().status);
    }
  }
  // The second library split as it was when the counts were taken (in three).
  Tool({"tessera", "unsplit", "5"});  // refused when it is not split
  std::vector<std::string> as_at_start = WithProgram(kSecondLibrarySplits[1]);
  as_at_start.push_back("--apply");
  EXPECT_EQ(0, Tool(as_at_start).code);
  hosts.Stop();
  check(hosts, "through the reloads");
  EXPECT_GT(hosts.commands.load(), kReloads);
  EXPECT_EQ(Settled(engine_->pid(), engine_start), engine_start) << "the tape engine";
  EXPECT_EQ(Settled(DriverPid(), driver_start), driver_start) << "the driver daemon";
}

// A thousand reloads (every other one asked through the request FIFO),
// fifty deaths of the driver daemon and restarts of a library leave the tape
// engine and the driver with the descriptors, threads and memory they had.
TEST_F(ReloadTest, NothingGrowsOverReloadsAndDriverRestarts) {
  // One of each first: what is made once (a store connection of the thread
  // that reloads, of the one that reconnects) counts as the start.
  ASSERT_EQ(0u, Sighup().status);
  ASSERT_NO_FATAL_FAILURE(KillDriver());
  const Counts engine_start = Steady(engine_->pid());
  // Fewer with a sanitizer, whose own bookkeeping grows the memory too.
  const int reloads = tessera::testing::TrialCount(1000, 100);
  const bool sanitized = reloads != 1000;
  long engine_memory = 0, driver_memory = 0;
  for (int i = 0; i < reloads; ++i) {
    const ::tapeengine::ReloadReport report = Sighup(/*request=*/i % 2 == 1);
    ASSERT_EQ(0u, report.status) << "reload " << i << ": " << report.reason;
    // The allocators have their pools after the first hundred.
    if (i == 99) {
      engine_memory = ResidentKiB(engine_->pid());
      driver_memory = ResidentKiB(DriverPid());
    }
  }
  EXPECT_EQ(Settled(engine_->pid(), engine_start), engine_start) << "after the reloads";
  if (!sanitized) {
    // A configuration is about 700 KiB: one kept per reload would be 600 MiB.
    EXPECT_LT(ResidentKiB(engine_->pid()), engine_memory + 2048) << "the tape engine's memory";
    EXPECT_LT(ResidentKiB(DriverPid()), driver_memory + 2048) << "the driver's memory";
  }

  for (int i = 0; i < tessera::testing::TrialCount(50, 10); ++i) {
    SCOPED_TRACE("driver kill " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(KillDriver());
  }
  ASSERT_TRUE(Good(0, kTestUnitReady));
  EXPECT_EQ(Settled(engine_->pid(), engine_start), engine_start) << "after the driver deaths";
  // The first library killed and started again: its changers fail while it
  // is gone, then serve again, with nothing left behind.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("library restart " + std::to_string(i));
    one_.Kill();
    Good(0, kTestUnitReady);
    ASSERT_TRUE(one_.Start()) << one_.Output();
    ASSERT_TRUE(WaitFor([&] { return Good(0, kTestUnitReady); }));
  }
  EXPECT_EQ(Settled(engine_->pid(), engine_start), engine_start) << "after the library restarts";
  const Counts driver_now = Steady(DriverPid());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0u, Sighup().status);
  EXPECT_EQ(Settled(DriverPid(), driver_now), driver_now) << "the last driver, after reloads";
}

// A reload keeps what an unchanged virtual changer has not yet told its
// host (a power-on report still pending) and what its host told it
// (PREVENT MEDIUM REMOVAL), and its changers of the other library report
// nothing new.
TEST_F(ReloadTest, UnchangedVirtualChangersKeepTheirState) {
  ASSERT_EQ(0, Tool({"tessera", "unsplit", "5", "--apply"}).code);
  std::vector<std::string> split = WithProgram(kSecondLibrarySplits[0]);
  split.push_back("--apply");
  ASSERT_EQ(0, Tool(split).code);  // targets 2 and 3 anew, their power-on pending
  ASSERT_TRUE(Good(1, {0x1E, 0, 0, 0, 1, 0}));  // PREVENT
  ASSERT_EQ(0u, Sighup().status);
  ASSERT_EQ(0u, Sighup().status);

  DWORD rc = ERROR_GEN_FAILURE;
  const ScsiResult first = Send(2, kTestUnitReady, &rc);
  ASSERT_EQ(ERROR_SUCCESS, rc);
  EXPECT_EQ(2, first.scsi_status) << "the power-on report was lost";
  ASSERT_GE(first.sense.size(), 14u);
  EXPECT_EQ(0x06, first.sense[2] & 0x0F);
  EXPECT_EQ(0x29, first.sense[12]);
  EXPECT_TRUE(Good(2, kTestUnitReady)) << "reported once";
  for (std::uint8_t t : {0, 1}) EXPECT_TRUE(Good(t, kTestUnitReady)) << "target " << int{t};
  ASSERT_TRUE(Good(1, {0x1E, 0, 0, 0, 0, 0}));  // ALLOW: the library is told, as it was prevented
  int prevent = 0, allow = 0;
  for (const auto& c : changer_sim::testing::ReadCommandLog(one_.command_log())) {
    if (c.op == 0x1E && c.cdb.size() > 4) ++((c.cdb[4] & 1) != 0 ? prevent : allow);
  }
  EXPECT_EQ(1, prevent);
  EXPECT_EQ(1, allow) << "the PREVENT was forgotten by the reload";
}

// The first commands of a virtual changer that a reload changed wait while a
// command of what it was still runs (here a load waiting for the cleaning
// cartridge), at most a bounded time, and say so in the trace; then they are
// answered by the new one, and the old command still ends well.
TEST_F(ReloadTest, AChangedVirtualChangerWaitsForTheCommandsOfWhatItWas) {
  reg::RegKey debug;
  ASSERT_EQ(ERROR_SUCCESS,
            reg::CreateKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEBUG"), &debug));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetDword(debug, "LEVEL", 2));
  // The second library's parts: target 2 takes its cleaning cartridge (its
  // last slot, 0x25), target 3 asks for it (its last slot, 0x29).
  ASSERT_TRUE(Good(2, Move(0x25, 0x01)));
  auto waiting = std::async(std::launch::async, [&] { return Good(3, Move(0x29, 0x03)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(0, Tool({"tessera", "unsplit", "5"}).code);
  ASSERT_EQ(0, Tool(WithProgram(kSecondLibrarySplits[1])).code);
  ASSERT_EQ(0u, Sighup().status);
  DWORD rc = ERROR_GEN_FAILURE;
  const ScsiResult first = Send(3, kTestUnitReady, &rc);
  EXPECT_EQ(ERROR_SUCCESS, rc);
  EXPECT_EQ(2, first.scsi_status) << "a changed changer reports its power-on";
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::seconds(0)));
  // The new target 2 (the library's first drive, three slots and the
  // cleaning slot at 0x23) gives the cartridge back; the old load goes on.
  Send(2, kTestUnitReady);  // its power-on
  EXPECT_TRUE(Good(2, Move(0x01, 0x23)));
  EXPECT_TRUE(waiting.get()) << "the old load, once the cartridge was back";
  // The trace goes where the engine found its log folder at its start.
  std::string trace;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (entry.path().filename() == "TESSERA.LOG") trace += ReadFile(entry.path());
  }
  EXPECT_NE(trace.find("The virtual library changed: waiting for the commands of what it was"),
            std::string::npos);
  EXPECT_NE(trace.find("Its former commands still run; going on."), std::string::npos);
}

// Undoing the first library's split while the engine serves: the second
// library's virtual changers keep their device numbers, and each number
// reaches the cartridges it reached before; the first library's numbers
// reach nothing, and its new split takes numbers of its own.
TEST_F(ReloadTest, AnUnsplitLeavesEveryOtherNumberReachingItsCartridges) {
  auto status = [&](int d) { return Tool({"tessera-scsi", "status", "DEVICE" + std::to_string(d)}); };
  const ToolRun twelve = status(12), thirteen = status(13);
  ASSERT_EQ(0, twelve.code) << twelve.out;
  ASSERT_NE(twelve.out.find("TWO01"), std::string::npos) << twelve.out;
  ASSERT_NE(status(10).out.find("ONE01"), std::string::npos);

  const ToolRun unsplit = Tool({"tessera", "unsplit", "0", "--apply"});
  ASSERT_EQ(0, unsplit.code) << unsplit.out;
  EXPECT_EQ(status(12).out, twelve.out);
  EXPECT_EQ(status(13).out, thirteen.out);
  for (const int d : {10, 11}) {
    const ToolRun gone = status(d);
    EXPECT_EQ(2, gone.code) << gone.out;  // a target that names no device
    EXPECT_NE(gone.out.find("DEVICE" + std::to_string(d) + " is unused"), std::string::npos)
        << gone.out;
  }

  const ToolRun again =
      Tool({"tessera", "split", "0", "--part", "1,2:5", "--part", "3,4:4", "--apply"});
  ASSERT_EQ(0, again.code) << again.out;
  EXPECT_NE(status(14).out.find("ONE01"), std::string::npos) << status(14).out;
  EXPECT_EQ(status(12).out, twelve.out);
  EXPECT_EQ(status(13).out, thirteen.out);
  EXPECT_EQ(2, status(10).code);
}

// A configuration the driver cannot take (more virtual changers than its
// MaxDevicesControlled setting) is refused as a whole: the previous one goes
// on being served, --apply fails with the reason, and once the cause is gone
// the next SIGHUP serves the new configuration.
TEST_F(ReloadTest, AReloadTheDriverRefusesLeavesThePreviousConfigurationServing) {
  reg::RegKey parameters;
  ASSERT_EQ(ERROR_SUCCESS, reg::CreateKey(reg::RegKey::LocalMachine(), rdp::kParametersKey,
                                          &parameters));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetDword(parameters, rdp::kMaxDevicesValue, 4));
  ASSERT_EQ(0, Tool({"tessera", "unsplit", "5"}).code);
  std::vector<std::string> three = WithProgram(kSecondLibrarySplits[1]);
  three.push_back("--apply");
  const ToolRun refused = Tool(three);
  EXPECT_EQ(1, refused.code) << refused.out;
  EXPECT_NE(refused.out.find("cannot present it: the driver takes fewer virtual changers"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("still serves the previous configuration"), std::string::npos)
      << refused.out;
  EXPECT_NE(EngineLog().find("tapeengine: reload refused: the driver takes fewer"),
            std::string::npos)
      << EngineLog();
  const std::string told = Notified();
  EXPECT_NE(told.find("RELOADING=1"), std::string::npos) << told;
  EXPECT_NE(told.find("STATUS=reload refused: the driver takes fewer"), std::string::npos) << told;
  EXPECT_NE(told.find("serving the previous configuration"), std::string::npos) << told;
  for (std::uint8_t t = 0; t < 4; ++t) EXPECT_TRUE(Good(t, kTestUnitReady)) << "target " << int{t};
  DWORD rc = ERROR_SUCCESS;
  Send(4, kTestUnitReady, &rc);
  EXPECT_NE(ERROR_SUCCESS, rc) << "a changer of the refused configuration answers";

  ASSERT_EQ(ERROR_SUCCESS, reg::DeleteValue(parameters, rdp::kMaxDevicesValue));
  const ::tapeengine::ReloadReport again = Sighup();
  EXPECT_EQ(0u, again.status) << again.reason;
  EXPECT_TRUE(Good(4, kTestUnitReady) || Good(4, kTestUnitReady)) << "its power-on, then ready";
  EXPECT_NE(EngineLog().find("serving 5 virtual changers"), std::string::npos) << EngineLog();
  EXPECT_NE(Notified().find("READY=1\nSTATUS=serving 5 virtual changers"), std::string::npos);
}

}  // namespace
}  // namespace tessera::tapeengine
