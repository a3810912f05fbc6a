// The emulation's start-up and shutdown across real processes: a simulated
// library (changer-sim), its device sections and split written by the
// administrator's tools, the tape engine host (tapeengine) loading
// libchgemu.so, the driver daemon (vhbadrv) started as a service, and host
// clients on the virtual adapter. Every test has a machine root of its own.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config_api/test_machine.h"
#include "config_store/registry_names.h"
#include "outside/changer_sim/sim_process.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_client/testing/virtual_adapter.h"
#include "port_driver/host_client.h"
#include "port_driver/remote_device_port.h"
#include "testing/driver_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
#include "testing/wait_and_read.h"
#include "tools/tessera/tessera_runner.h"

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

constexpr char kSerial[] = "E2E-003010";
constexpr char kDriverService[] = "vhbadrv";
// Guards against a hang only; nothing here is expected to take this long.

// Three drives, ten slots (the last holds the cleaning cartridge), one mail
// slot; every data slot has a cartridge with a volume tag of its own.
std::string LibraryDescription(int initialize_time_ms = 0) {
  return std::string("vendor E2ETEST\nproduct SPLIT LIB 3X10\nrevision 1.00\nserial ") + kSerial +
         "\ntransport 1 0x0000\ndata_transfer 3 0x0001\nimport_export 1 0x0010\n"
         "storage 10 0x0020\n"
         "cartridge 0x0020 VT0001L5 VT0002L5 VT0003L5 VT0004L5 VT0005L5 VT0006L5 VT0007L5 "
         "VT0008L5 VT0009L5\n"
         "cleaning 0x0029 CLN001L1\nmove_time_ms 0\ninitialize_time_ms " +
         std::to_string(initialize_time_ms) + "\n";
}

using tessera::testing::ReadFile;
using tessera::testing::WaitFor;

// True when every piece appears in `text`, in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    at = text.find(piece, at);
    if (at == std::string::npos) return false;
    at += piece.size();
  }
  return true;
}

struct ToolRun {
  int code;
  std::string out;
};

// One tapeengine process. Destruction stops it (SIGTERM, then SIGKILL if it
// does not end).
class Engine {
 public:
  Engine(const fs::path& output, std::vector<std::string> args = {}) : output_(output) {
    args.insert(args.begin(), BinPath("tapeengine"));
    process_ = std::make_unique<Subprocess>(args, output.string());
  }
  ~Engine() { Stop(); }

  // Waits until it serves; false (with the reason in Output()) when it ends
  // first.
  bool WaitServing() {
    WaitFor([&] { return Serving() || Ended(); });
    return Serving();
  }
  // Waits for a --check run to end and returns its exit code.
  int WaitExit() {
    WaitFor([&] { return Ended(); });
    return Stop();
  }
  // SIGTERM; the exit code (128 + signal when killed).
  int Stop() {
    if (stopped_) return exit_code_;
    stopped_ = true;
    process_->Signal(SIGTERM);
    process_->Signal(SIGCONT);  // in case it was paused
    if (!WaitFor([&] { return Ended(); })) process_->Kill();
    exit_code_ = process_->WaitExitCode();
    return exit_code_;
  }
  void Kill() {
    stopped_ = true;
    process_->Kill();
    process_->Wait();
    exit_code_ = 128 + SIGKILL;
  }
  void Pause() { process_->Signal(SIGSTOP); }
  pid_t pid() const { return process_->pid(); }

  std::string Output() const { return ReadFile(output_); }
  // The "(start-up result N)" line's N, -1 before it is printed.
  int InitializeResult() const {
    constexpr std::string_view kLine = "(start-up result ";
    const std::string out = Output();
    const std::size_t at = out.find(kLine);
    if (at == std::string::npos) return -1;
    return std::atoi(out.c_str() + at + kLine.size());
  }

 private:
  bool Serving() const { return Output().find("tapeengine: serving") != std::string::npos; }
  // Whether it has exited, leaving it to be reaped with its status.
  bool Ended() const {
    siginfo_t info{};
    const int rc =
        waitid(P_PID, static_cast<id_t>(process_->pid()), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc != 0 || info.si_pid != 0;
  }

  fs::path output_;
  std::unique_ptr<Subprocess> process_;
  bool stopped_ = false;
  int exit_code_ = -1;
};

class TapeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trace on, into the machine root, so each step of the start-up shows.
    reg::RegKey debug;
    ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEBUG"), &debug),
              ERROR_SUCCESS);
    ASSERT_EQ(reg::SetDword(debug, "LEVEL", 2), ERROR_SUCCESS);
    reg::RegKey path;
    ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), "SOFTWARE\\Quarrix\\Stellan\\Base\\Path",
                             &path),
              ERROR_SUCCESS);
    ASSERT_EQ(reg::SetString(path, "LOG", root_.path().string()), ERROR_SUCCESS);
    // The machine's changer list: the tape engine knows the test's library.
    fs::create_directories(root_.path() / "system32");
    std::ofstream(root_.path() / "system32" / "changers.txt")
        << "E2ETEST | SPLIT LIB 3X10 | 0x1 | 0x0 | 1 | 3 | 10 | 1 | 990 | test library\n"
        << "SIMLIB  | AUTOLOADER 8   | 0x1 | 0x0 | 1 | 1 | 8  | 1 | 901 | autoloader\n";
  }

  // The driver service survives the processes that started it.
  void TearDown() override {
    tessera::testing::StopDriverService();
  }

  // Starts the simulated library and writes its device sections (DEVICE0
  // for the library, then one per drive).
  void AddLibrary(std::string description, int cleaning_slot = 9) {
    libraries_.push_back(std::make_unique<SimulatedLibrary>(std::move(description)));
    SimulatedLibrary& lib = *libraries_.back();
    ASSERT_TRUE(lib.Start()) << lib.Output();
    std::vector<std::string> args = {"tessera-engine-config",
                                     "add-library",
                                     "--board",
                                     std::to_string(lib.absl().board),
                                     "--bus",
                                     std::to_string(lib.absl().bus),
                                     "--target",
                                     std::to_string(lib.absl().id),
                                     "--lun",
                                     std::to_string(lib.absl().lun),
                                     "--probe"};
    if (cleaning_slot >= 0) {
      args.push_back("--cleaning-slot");
      args.push_back(std::to_string(cleaning_slot + 1));  // counted from 1
    }
    ToolRun run = Tool(args);
    ASSERT_EQ(run.code, 0) << run.out;
  }

  void Split(std::vector<std::string> parts) {
    std::vector<std::string> args = {"tessera", "split", "0"};
    for (const std::string& part : parts) {
      args.push_back("--part");
      args.push_back(part);
    }
    ToolRun run = Tool(args);
    ASSERT_EQ(run.code, 0) << run.out;
  }

  // What the product's installation does: the driver's image file names
  // the driver program.
  void InstallDriverImage() {
    fs::create_directories(root_.path() / "system32" / "drivers");
    std::ofstream(root_.path() / "system32" / "drivers" / "vhbadrv.sys")
        << BinPath("vhbadrv") << "\n";
  }

  // A library split into three virtual libraries, ready for the tape engine.
  void PrepareSplitMachine(int initialize_time_ms = 0) {
    ASSERT_NO_FATAL_FAILURE(AddLibrary(LibraryDescription(initialize_time_ms)));
    ASSERT_NO_FATAL_FAILURE(Split({"1:2", "2:3", "3:4"}));
    InstallDriverImage();
  }

  ToolRun Tool(std::vector<std::string> args) {
    const fs::path out = root_.path() / ("tool-" + std::to_string(runs_++) + ".out");
    args[0] = BinPath(args[0]);
    Subprocess tool(args, out.string());
    const int code = tool.WaitExitCode();
    return {code, ReadFile(out)};
  }

  std::unique_ptr<Engine> StartEngine(std::vector<std::string> args = {}) {
    return std::make_unique<Engine>(root_.path() / ("engine-" + std::to_string(runs_++) + ".out"),
                                    std::move(args));
  }

  std::string Trace() const { return ReadFile(root_.path() / "TESSERA.LOG"); }
  // The trace written since `from` (a size of Trace() taken earlier).
  std::string TraceSince(std::size_t from) const {
    std::string all = Trace();
    return from <= all.size() ? all.substr(from) : all;
  }

  // The SCSI port number of the virtual adapter in the device map, -1 when
  // it has none.
  int VirtualPort() const { return tessera::testing::VirtualAdapterPort(); }

  // Whether the driver service exists, and its state (SERVICE_RUNNING or
  // SERVICE_STOPPED) when it does.
  bool DriverService(DWORD* state) const {
    platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT);
    platform::ScHandle service =
        platform::OpenService(manager, kDriverService, platform::SERVICE_QUERY_STATUS);
    if (!service) return false;
    platform::ServiceStatus status{};
    if (!platform::QueryServiceStatus(service, &status)) return false;
    *state = status.dwCurrentState;
    return true;
  }

  // The driver daemon's process id from the service's run state, 0 when
  // none is recorded.
  pid_t DriverPid() const {
    std::istringstream in(ReadFile(root_.path() / "run" / "services" / "vhbadrv.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // `tapeengine --check`: the CHGEMUIsLibraryRegular answer per section.
  std::map<std::string, int> CheckAnswers() {
    auto check = StartEngine({"--check"});
    EXPECT_EQ(check->WaitExit(), 0) << check->Output();
    std::map<std::string, int> answers;
    std::istringstream out(check->Output());
    // "DEVICE0   [0 0 0 0] type 17    split physical library (answer 3)  ..."
    for (std::string line; std::getline(out, line);) {
      const std::size_t type = line.find("] type ");
      const std::size_t answer_at = line.find("(answer ");
      if (line.rfind("DEVICE", 0) != 0 || type == std::string::npos ||
          answer_at == std::string::npos) {
        continue;
      }
      std::istringstream fields(line.substr(answer_at + 8));
      int answer = -1;
      if (fields >> answer) answers[line.substr(0, line.find(' '))] = answer;
    }
    // The same answers for scripts.
    auto json = StartEngine({"--check", "--json"});
    EXPECT_EQ(json->WaitExit(), 0) << json->Output();
    const std::string text = json->Output();
    EXPECT_NE(text.find("{\"sections\":["), std::string::npos) << text;
    for (const auto& [section, answer] : answers) {
      EXPECT_NE(text.find("{\"section\":\"" + section + "\",\"valid\":true,"), std::string::npos)
          << section << "\n"
          << text;
      const std::size_t at = text.find("\"section\":\"" + section + "\"");
      EXPECT_NE(text.find("\"answer\":" + std::to_string(answer) + ",", at), std::string::npos)
          << section << "\n"
          << text;
    }
    return answers;
  }

  tessera::testing::ScopedMachineRoot root_;
  std::vector<std::unique_ptr<SimulatedLibrary>> libraries_;
  int runs_ = 0;
};

ScsiCommand Command(std::uint8_t target, std::vector<std::uint8_t> cdb, Direction direction) {
  ScsiCommand command;
  command.target_id = target;
  command.cdb = std::move(cdb);
  command.direction = direction;
  // Long enough that a request left hanging shows as a time-out (scaled).
  command.timeout_seconds = 1500;
  return command;
}

// The unit serial number (INQUIRY page 0x80) of a target of the virtual
// adapter; empty when the command does not succeed.
std::string UnitSerial(HostAdapter& host, std::uint8_t target) {
  std::vector<std::uint8_t> data(255);
  ScsiResult result;
  if (host.PassThrough(Command(target, {0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}, Direction::kIn), data,
                       &result) != ERROR_SUCCESS ||
      result.scsi_status != 0 || result.transferred < 4) {
    return "";
  }
  const std::size_t length = std::min<std::size_t>(data[3], result.transferred - 4);
  std::string serial(data.begin() + 4, data.begin() + 4 + static_cast<std::ptrdiff_t>(length));
  return serial.substr(0, serial.find_last_not_of(std::string(" \0", 2)) + 1);
}

// The first start after the installation creates the port object, so the
// driver service is restarted and the start-up waits before the changers
// are made; a later start, in a new process after CHGEMUClose, finds the
// port object (183) and goes on with the same driver process.
TEST_F(TapeEngineTest, FirstStartRestartsTheDriverAndLaterStartsReuseThePort) {
  ASSERT_NO_FATAL_FAILURE(PrepareSplitMachine());

  std::size_t mark = Trace().size();
  auto first = StartEngine();
  ASSERT_TRUE(first->WaitServing()) << first->Output();
  EXPECT_EQ(first->InitializeResult(), 0) << first->Output();
  std::string trace = TraceSince(mark);
  EXPECT_TRUE(InOrder(
      trace,
      {"*** Load the remote device port driver.", "*** Create the remote device port object.",
       "*** Un-loading the remote device port object", "*** Load the remote device port driver.",
       "*** Waiting for driver object to load",
       "*** Saving TESSERA_UID_0 as UID for virtual library",
       "*** Connecting to remote device port object."}))
      << trace;
  EXPECT_EQ(trace.find("*** Driver already created."), std::string::npos) << trace;
  DWORD state = 0;
  ASSERT_TRUE(DriverService(&state));
  EXPECT_EQ(state, platform::SERVICE_RUNNING);
  const pid_t driver = DriverPid();
  EXPECT_GT(driver, 0);

  const int port = VirtualPort();
  ASSERT_GE(port, 0);
  {
    HostAdapter host;
    ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
    EXPECT_EQ(UnitSerial(host, 0), std::string("00") + kSerial);
  }
  EXPECT_EQ(first->Stop(), 0) << first->Output();
  EXPECT_NE(first->Output().find("tapeengine: closed"), std::string::npos) << first->Output();
  // The library's detach, at the process's exit, still has its trace writer.
  EXPECT_NE(TraceSince(mark).find("*** Detach chgemu"), std::string::npos) << TraceSince(mark);
  // The close leaves the driver running and the port object in place.
  ASSERT_TRUE(DriverService(&state));
  EXPECT_EQ(state, platform::SERVICE_RUNNING);

  mark = Trace().size();
  auto second = StartEngine();
  ASSERT_TRUE(second->WaitServing()) << second->Output();
  EXPECT_EQ(second->InitializeResult(), 0) << second->Output();
  trace = TraceSince(mark);
  EXPECT_TRUE(InOrder(trace, {"*** Create the remote device port object.",
                              "*** Driver already created. Connecting the library to adapter.",
                              "*** Connecting to remote device port object."}))
      << trace;
  EXPECT_EQ(trace.find("*** Un-loading the remote device port object"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("*** Waiting for driver object to load"), std::string::npos) << trace;
  EXPECT_EQ(DriverPid(), driver) << "the driver was restarted";
  EXPECT_EQ(VirtualPort(), port);
  HostAdapter host;
  ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
  EXPECT_EQ(UnitSerial(host, 2), std::string("02") + kSerial);
}

struct NothingToPresent {
  const char* name;
  bool split;                        // split the library, then forget its virtual libraries
  int result;                        // of CHGEMUInitialize
  const char* trace;                 // the start-up's last word
  std::map<std::string, int> check;  // CHGEMUIsLibraryRegular per section, if given
};

void PrintTo(const NothingToPresent& c, std::ostream* os) { *os << c.name; }

class NothingToPresentTest : public TapeEngineTest,
                             public ::testing::WithParamInterface<NothingToPresent> {};

// Without a virtual library to present the tape engine starts and stops
// cleanly and the driver is never touched: no service, no port, no adapter.
TEST_P(NothingToPresentTest, LeavesTheDriverAlone) {
  const NothingToPresent& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(AddLibrary(LibraryDescription()));
  if (c.split) {
    ASSERT_NO_FATAL_FAILURE(Split({"1:2", "2:3", "3:4"}));
    reg::RegKey library;
    ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath(LibraryKeyName(0)),
                           &library),
              ERROR_SUCCESS);
    ASSERT_EQ(reg::SetDword(library, kNoOfLibrariesCreatedValue, 0), ERROR_SUCCESS);
  }
  InstallDriverImage();

  // Without --wait it says so and ends with status 1.
  auto alone = StartEngine();
  EXPECT_EQ(alone->WaitExit(), 1) << alone->Output();
  EXPECT_NE(alone->Output().find("tapeengine: nothing to serve"), std::string::npos)
      << alone->Output();

  auto engine = StartEngine({"--wait"});
  ASSERT_TRUE(engine->WaitServing()) << engine->Output();
  EXPECT_EQ(engine->InitializeResult(), c.result) << engine->Output();
  EXPECT_NE(Trace().find(c.trace), std::string::npos) << Trace();
  EXPECT_EQ(engine->Stop(), 0) << engine->Output();

  if (!c.check.empty()) {
    EXPECT_EQ(CheckAnswers(), c.check);
  }
  DWORD state = 0;
  EXPECT_FALSE(DriverService(&state)) << "the driver service was installed";
  EXPECT_FALSE(fs::exists(root_.path() / "run" / "services" / "vhbadrv.pid"));
  EXPECT_EQ(VirtualPort(), -1);
  EXPECT_EQ(Trace().find("*** Attaching devices to port."), std::string::npos) << Trace();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToPresentTest,
    ::testing::Values(
        NothingToPresent{"NoLibraryKey",
                         false,
                         1,
                         "*** No Library(ies) are virtualised.",
                         {{"DEVICE0", 0}, {"DEVICE1", 0}, {"DEVICE2", 0}, {"DEVICE3", 0}}},
        NothingToPresent{
            "LibraryWithoutVirtualLibraries", true, 0, "of which 0 are virtual libraries", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The request threads of a process, by their name.
int ThreadsNamed(pid_t pid, const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = ReadFile(task.path() / "comm");
    if (comm.substr(0, comm.find('\n')) == name) ++count;
  }
  return count;
}

// `tessera split` into three, then the tape engine presents three virtual
// changers, one request worker each, and each answers as a library of its
// own: its own unit serial number and only its own drive and slots. An
// ordinary library beside the split one stays the tape engine's.
TEST_F(TapeEngineTest, SplitLibraryIsPresentedAsThreeChangersOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(AddLibrary(LibraryDescription()));  // DEVICE0, drives 1-3
  ASSERT_NO_FATAL_FAILURE(                                    // DEVICE4, drive 5
      AddLibrary(changer_sim::testing::ExampleDescription("autoloader.library"), -1));
  ASSERT_NO_FATAL_FAILURE(Split({"1:2", "2:3", "3:4"}));  // DEVICE6 to DEVICE8
  InstallDriverImage();

  auto engine = StartEngine();
  ASSERT_TRUE(engine->WaitServing()) << engine->Output();
  EXPECT_EQ(engine->InitializeResult(), 0) << engine->Output();
  EXPECT_NE(Trace().find("*** Found 9 devices of which 3 are virtual libraries"), std::string::npos)
      << Trace();
  EXPECT_EQ(ThreadsNamed(engine->pid(), "PortLinkThread"),
            3 * static_cast<int>(rdp::kRequestsPerTarget));

  const int port = VirtualPort();
  ASSERT_GE(port, 0);
  HostAdapter host;
  ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
  struct Expected {
    const char* slots;      // the status line's counts
    const char* first_tag;  // of its first slot
  };
  const Expected expected[] = {{"1 Drives, 4 Slots ( 1 Import/Export )", "VT0001L5"},
                               {"1 Drives, 5 Slots ( 1 Import/Export )", "VT0003L5"},
                               {"1 Drives, 6 Slots ( 1 Import/Export )", "VT0006L5"}};
  std::set<std::string> serials;
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE("target " + std::to_string(t));
    const std::string serial = UnitSerial(host, static_cast<std::uint8_t>(t));
    EXPECT_EQ(serial, "0" + std::to_string(t) + kSerial);
    serials.insert(serial);

    ToolRun status = Tool(
        {"tessera-scsi", "status", "virtual:" + std::to_string(port) + ":" + std::to_string(t)});
    ASSERT_EQ(status.code, 0) << status.out;
    EXPECT_NE(status.out.find(expected[t].slots), std::string::npos) << status.out;
    EXPECT_NE(
        status.out.find(std::string("Storage Element 1:Full :VolumeTag=") + expected[t].first_tag),
        std::string::npos)
        << status.out;
    // The shared cleaning cartridge is every virtual library's last slot.
    EXPECT_NE(status.out.find("Full :VolumeTag=CLN001L1\n      Storage Element"), std::string::npos)
        << status.out;
  }
  EXPECT_EQ(serials.size(), 3u);

  // A check only loads the configuration: beside the serving engine it
  // answers, and the engine goes on serving; without one it answers the same.
  const std::map<std::string, int> answers = {{"DEVICE0", 3}, {"DEVICE1", 1}, {"DEVICE2", 1},
                                              {"DEVICE3", 1}, {"DEVICE4", 1}, {"DEVICE5", 1},
                                              {"DEVICE6", 2}, {"DEVICE7", 2}, {"DEVICE8", 2}};
  EXPECT_EQ(CheckAnswers(), answers);
  EXPECT_EQ(UnitSerial(host, 0), "00" + std::string(kSerial));
  host.Close();
  EXPECT_EQ(engine->Stop(), 0) << engine->Output();
  EXPECT_EQ(CheckAnswers(), answers);
}

// A virtual library record edited by hand into one that cannot be served.
struct HandEdit {
  const char* name;
  void (*apply)();
  const char* problem;  // what the reports say is wrong with DEVICE5 (or its record's number)
};

// VirtualLibrary1 of Library0, DEVICE5.
std::vector<std::uint8_t> SecondRecord(reg::RegKey* library) {
  reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("Library0"), library);
  std::vector<std::uint8_t> record(312);
  DWORD size = static_cast<DWORD>(record.size());
  reg::QueryValue(*library, "VirtualLibrary1", nullptr, record.data(), &size);
  return record;
}

void PutSecondRecord(std::vector<std::uint8_t> record, std::size_t offset, std::uint16_t value) {
  record[offset] = static_cast<std::uint8_t>(value);
  record[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  reg::RegKey library;
  SecondRecord(&library);
  reg::SetValue(library, "VirtualLibrary1", reg::REG_BINARY, record);
}

const HandEdit kHandEdits[] = {
    {"SixtyFiveThousandDrives",
     [] {
       reg::RegKey library;
       PutSecondRecord(SecondRecord(&library), 54, 65535);  // NumberOfDrives
     },
     "DEVICE5 (a virtual library of Library0) cannot be served: its record holds 65535 drives"},
    {"DeviceNumberSixtyThousand",
     [] {
       reg::RegKey library;
       PutSecondRecord(SecondRecord(&library), 0, 60000);  // DeviceNumber
     },
     "DEVICE60000 (a virtual library of Library0) cannot be served: its record names "
     "DEVICE60000, but the tape engine has 7 device sections"},
    {"TenByteRecord",
     [] {
       reg::RegKey library;
       std::vector<std::uint8_t> record = SecondRecord(&library);
       record.resize(10);
       reg::SetValue(library, "VirtualLibrary1", reg::REG_BINARY, record);
     },
     "DEVICE5 (a virtual library of Library0) cannot be served: its record is no virtual "
     "library's"},
    {"EmptyInfo",
     [] {
       reg::RegKey section;
       reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE5"), &section);
       reg::SetString(section, "Info", "");
     },
     "DEVICE5 (a virtual library of Library0) cannot be served: its section DEVICE5 does not "
     "hold its address"},
};

class HandEditedRecordTest : public TapeEngineTest,
                             public ::testing::WithParamInterface<HandEdit> {};

// The engine serves the two others and names the third with what is wrong,
// instead of saying every configured virtual library is served; `tessera
// check` and `tapeengine --check` name it too and exit 1.
TEST_P(HandEditedRecordTest, IsNamedByEveryReportAndNotServed) {
  ASSERT_NO_FATAL_FAILURE(PrepareSplitMachine());  // DEVICE4 to DEVICE6
  GetParam().apply();

  auto engine = StartEngine();
  ASSERT_TRUE(engine->WaitServing()) << engine->Output();
  const std::string log = engine->Output();
  EXPECT_NE(log.find("tapeengine: " + std::string(GetParam().problem)), std::string::npos) << log;
  EXPECT_EQ(log.find("every configured virtual library is served"), std::string::npos) << log;
  EXPECT_NE(log.find("1 configured virtual library cannot be served"), std::string::npos) << log;
  EXPECT_NE(log.find("tapeengine: serving 2 virtual changers"), std::string::npos) << log;

  const ToolRun check = Tool({"tessera", "check"});
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_NE(check.out.find(GetParam().problem), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("completely split"), std::string::npos) << check.out;
  auto engine_check = StartEngine({"--check"});
  EXPECT_EQ(engine_check->WaitExit(), 1) << engine_check->Output();
  EXPECT_NE(engine_check->Output().find(GetParam().problem), std::string::npos)
      << engine_check->Output();
}

INSTANTIATE_TEST_SUITE_P(Edits, HandEditedRecordTest, ::testing::ValuesIn(kHandEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// A tape engine killed while its workers are inside the entry leaves no host
// request hanging: the requests its workers held fail at once, one still
// queued is given up. The next start connects and serves, also the virtual
// library whose named mutex the killed engine held.
TEST_F(TapeEngineTest, KilledEngineLeavesNoRequestHangingAndTheNextStartServes) {
  // INITIALIZE ELEMENT STATUS takes 2 s at the tests' time scale.
  ASSERT_NO_FATAL_FAILURE(PrepareSplitMachine(/*initialize_time_ms=*/200000));
  auto first = StartEngine();
  ASSERT_TRUE(first->WaitServing()) << first->Output();
  const int port = VirtualPort();
  ASSERT_GE(port, 0);
  {
    // Each virtual changer's first command reports its start (6/29/00).
    HostAdapter host;
    ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
    for (std::uint8_t t = 0; t < 3; ++t) {
      ScsiResult result;
      host.PassThrough(Command(t, {0x00, 0, 0, 0, 0, 0}, Direction::kNone), {}, &result);
    }
  }

  // One host connection per request, as concurrent hosts have.
  auto send = [port](std::uint8_t target, std::vector<std::uint8_t> cdb) {
    return std::async(std::launch::async, [port, target, cdb] {
      HostAdapter host;
      DWORD rc = host.Open(static_cast<unsigned>(port));
      if (rc != ERROR_SUCCESS) return rc;
      ScsiResult result;
      return host.PassThrough(Command(target, cdb, Direction::kNone), {}, &result);
    });
  };
  const std::size_t mark = Trace().size();
  auto in_entry = [&](int target) {
    return WaitFor([&] {
      return TraceSince(mark).find("###-< GOT Mutex [0" + std::to_string(target)) !=
             std::string::npos;
    });
  };
  std::vector<std::future<DWORD>> held;
  // Every target initialises its own elements, a library command of 2 s
  // for each run of addresses, taken in turns: each holds a worker. (A TEST
  // UNIT READY would be answered at once, never held.)
  held.push_back(send(0, {0x07, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(in_entry(0)) << TraceSince(mark);
  held.push_back(send(1, {0x07, 0, 0, 0, 0, 0}));
  held.push_back(send(2, {0x07, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(in_entry(1) && in_entry(2)) << TraceSince(mark);
  // Every worker is busy: this one waits in the driver's queue.
  std::future<DWORD> queued = send(0, {0x00, 0, 0, 0, 0, 0});

  first->Kill();
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE("held request " + std::to_string(i));
    EXPECT_EQ(held[i].get(), ERROR_IO_DEVICE);
  }
  const DWORD given_up = queued.get();
  EXPECT_NE(given_up, ERROR_SUCCESS);
  EXPECT_NE(given_up, ERROR_SEM_TIMEOUT) << "the queued request was left to time out";

  auto second = StartEngine();
  ASSERT_TRUE(second->WaitServing()) << second->Output();
  EXPECT_EQ(second->InitializeResult(), 0) << second->Output();
  ASSERT_EQ(VirtualPort(), port);
  HostAdapter host;
  ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
  for (std::uint8_t t = 0; t < 3; ++t) {
    SCOPED_TRACE("target " + std::to_string(t));
    // Each virtual changer reports its start once: power on (6/29/00).
    ScsiResult result;
    ASSERT_EQ(host.PassThrough(Command(t, {0x00, 0, 0, 0, 0, 0}, Direction::kNone), {}, &result),
              ERROR_SUCCESS);
    EXPECT_EQ(result.scsi_status, 2);
    ASSERT_GE(result.sense.size(), 14u);
    EXPECT_EQ(result.sense[2] & 0x0F, 6);
    EXPECT_EQ(result.sense[12], 0x29);
    ASSERT_EQ(host.PassThrough(Command(t, {0x00, 0, 0, 0, 0, 0}, Direction::kNone), {}, &result),
              ERROR_SUCCESS);
    EXPECT_EQ(result.scsi_status, 0);
    EXPECT_EQ(UnitSerial(host, t), "0" + std::to_string(t) + kSerial);
  }
}

// A port still connected for a live tape engine (one that hangs, here
// stopped) is taken over by the next start: disconnect, unregister,
// register, connect, and the new engine serves.
TEST_F(TapeEngineTest, NextStartTakesOverThePortOfAHungEngine) {
  ASSERT_NO_FATAL_FAILURE(PrepareSplitMachine());
  auto hung = StartEngine();
  ASSERT_TRUE(hung->WaitServing()) << hung->Output();
  hung->Pause();

  const std::size_t mark = Trace().size();
  auto next = StartEngine();
  ASSERT_TRUE(next->WaitServing()) << next->Output();
  EXPECT_EQ(next->InitializeResult(), 0) << next->Output();
  const std::string trace = TraceSince(mark);
  EXPECT_TRUE(InOrder(
      trace, {"*** Connecting to remote device port object.",
              "*** Dis Connecting to remote device port object.",
              "*** Un registering process with driver.", "*** Registering process with driver.",
              "*** Connecting to remote device port object."}))
      << trace;

  const int port = VirtualPort();
  ASSERT_GE(port, 0);
  HostAdapter host;
  ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
  EXPECT_EQ(UnitSerial(host, 1), std::string("01") + kSerial);
  hung->Kill();
  EXPECT_EQ(next->Stop(), 0) << next->Output();
}

// A save beside a serving engine leaves its virtual changers answering; the
// tool says the engine still presents the previous configuration. --apply
// has the engine reload: the new configuration is presented, the changers
// it removed are gone.
TEST_F(TapeEngineTest, SaveBesideAServingEngineKeepsItServingAndApplyReloadsIt) {
  ASSERT_NO_FATAL_FAILURE(PrepareSplitMachine());  // DEVICE4 to DEVICE6
  auto engine = StartEngine();
  ASSERT_TRUE(engine->WaitServing()) << engine->Output();
  const int port = VirtualPort();
  ASSERT_GE(port, 0);
  {
    HostAdapter host;
    ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
    ASSERT_EQ(UnitSerial(host, 2), std::string("02") + kSerial);

    const ToolRun unsplit = Tool({"tessera", "unsplit", "0"});
    ASSERT_EQ(unsplit.code, 0) << unsplit.out;
    EXPECT_NE(unsplit.out.find("still presents the previous configuration"), std::string::npos)
        << unsplit.out;
    EXPECT_EQ(UnitSerial(host, 2), std::string("02") + kSerial) << "the save disturbed the engine";
  }

  const ToolRun split =
      Tool({"tessera", "split", "0", "--part", "1,2:5", "--part", "3:4", "--apply"});
  ASSERT_EQ(split.code, 0) << split.out << engine->Output();
  EXPECT_NE(split.out.find("The tape engine presents it now"), std::string::npos) << split.out;
  EXPECT_NE(engine->Output().find("tapeengine: reloaded in "), std::string::npos)
      << engine->Output();
  EXPECT_NE(engine->Output().find("the new configuration is served"), std::string::npos)
      << engine->Output();

  HostAdapter host;
  ASSERT_EQ(host.Open(static_cast<unsigned>(VirtualPort())), ERROR_SUCCESS);
  EXPECT_EQ(UnitSerial(host, 0), std::string("00") + kSerial);
  EXPECT_EQ(UnitSerial(host, 2), "") << "a virtual library of the old configuration answers";
  const ToolRun status =
      Tool({"tessera-scsi", "status", "virtual:" + std::to_string(VirtualPort()) + ":0"});
  ASSERT_EQ(status.code, 0) << status.out;
  EXPECT_NE(status.out.find("2 Drives, 7 Slots ( 1 Import/Export )"), std::string::npos)
      << status.out;
  host.Close();
  EXPECT_EQ(engine->Stop(), 0) << engine->Output();
}

// `tessera split` and `unsplit` killed at random moments: every time the
// configuration is the old or the new one, and the tape engine starts and
// presents it.
TEST_F(TapeEngineTest, KilledSplitOrUnsplitLeavesAConfigurationTheEngineServes) {
  // Without the trace each run is short, so that many kills fit the budget.
  reg::RegKey debug;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEBUG"), &debug),
            ERROR_SUCCESS);
  ASSERT_EQ(reg::SetDword(debug, "LEVEL", 0), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(AddLibrary(LibraryDescription()));
  InstallDriverImage();
  const std::vector<std::string> split = {"tessera", "split",  "0",    "--part",
                                          "1:4",     "--part", "2,3:5"};
  const std::vector<std::string> unsplit = {"tessera", "unsplit", "0"};
  // Two rounds settle the sections into the forms every later save gives.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Tool(split).code, 0);
    ASSERT_EQ(Tool(unsplit).code, 0);
  }
  const std::string ordinary = partcfg::testing::ExportTapeEngine();
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Tool(split).code, 0);
  const auto run_time = std::chrono::steady_clock::now() - started;
  const std::string split_state = partcfg::testing::ExportTapeEngine();

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto max_delay_us =
      std::chrono::duration_cast<std::chrono::microseconds>(run_time * 2).count();
  std::uniform_int_distribution<long long> delay_us(0, std::max<long long>(max_delay_us, 1000));

  // At most 200 kills (a few seconds at the suite's time scale), and never
  // more than the time budget allows.
  const int trials = cli::testing::Trials(200);
  const auto budget = std::chrono::seconds(trials == 200 ? 28 : 12);
  const auto begin = std::chrono::steady_clock::now();
  bool is_split = true;
  int kills = 0, interrupted = 0, changes = 0, engine_starts = 0;
  for (int trial = 0; trial < trials && std::chrono::steady_clock::now() - begin < budget;
       ++trial) {
    std::vector<std::string> args = is_split ? unsplit : split;
    args[0] = BinPath(args[0]);
    const fs::path out = root_.path() / "killed.out";
    fs::remove(out);
    Subprocess tool(args, out.string());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    tool.Kill();
    const int code = tool.WaitExitCode();
    ++kills;
    interrupted += code != 0;
    const std::string now = partcfg::testing::ExportTapeEngine();
    ASSERT_TRUE(now == ordinary || now == split_state)
        << "trial " << trial << " (exit " << code << "):\n"
        << now << ReadFile(out);
    changes += is_split != (now == split_state);
    is_split = now == split_state;

    // Every 25th time the engine must start and serve it.
    if (trial % 25 == 0) {
      // --wait: the old configuration may be the one without virtual libraries.
      auto engine = StartEngine({"--wait"});
      ASSERT_TRUE(engine->WaitServing()) << engine->Output();
      EXPECT_EQ(engine->InitializeResult(), is_split ? 0 : 1) << engine->Output();
      if (is_split) {
        HostAdapter host;
        ASSERT_EQ(host.Open(static_cast<unsigned>(VirtualPort())), ERROR_SUCCESS);
        EXPECT_EQ(UnitSerial(host, 1), std::string("01") + kSerial);
      }
      EXPECT_EQ(engine->Stop(), 0) << engine->Output();
      ++engine_starts;
    }
  }
  EXPECT_GT(interrupted, 0);
  EXPECT_GT(changes, 0) << "no run got as far as its commit";
  RecordProperty("kills", kills);
  RecordProperty("changes", changes);
  RecordProperty("interrupted", interrupted);
  RecordProperty("engine_starts", engine_starts);
}

}  // namespace
}  // namespace tessera::tapeengine
