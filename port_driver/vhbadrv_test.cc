// The vhbadrv daemon as its callers see it: a real daemon process in a
// machine root of its own, reached through the platform's device I/O.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/doorbell.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/request_deadline.h"
#include "port_driver/daemon_fixture.h"
#include "port_driver/host_client.h"
#include "port_driver/host_request.h"
#include "port_driver/remote_device_port.h"
#include "port_driver/server.h"
#include "port_driver/test_worker.h"

namespace tessera::vhbadrv::testing {
namespace {

namespace fs = std::filesystem;
using scsi_host::Direction;
using scsi_host::HostAdapter;
using scsi_host::ScsiCommand;
using scsi_host::ScsiResult;

constexpr std::string_view kUid = "TESSERA_UID_0";

class VhbadrvTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.emplace(); }
  void TearDown() override { daemon_.reset(); }

  // Creates the port object and connects it from this process; returns the
  // port handle (keep it: closing it does not disconnect).
  platform::DeviceHandle CreateAndConnect(std::uint32_t devices = 1) {
    EXPECT_EQ(ERROR_SUCCESS, CreatePortObject(kUid));
    platform::DeviceHandle port = OpenDevice(PortPath(kUid));
    EXPECT_EQ(ERROR_SUCCESS, Connect(port, devices));
    return port;
  }

  HostAdapter OpenHost() {
    HostAdapter host;
    EXPECT_EQ(ERROR_SUCCESS, host.Open(ScsiPortNumber(kUid)));
    return host;
  }

  tessera::testing::ScopedMachineRoot root_;
  std::optional<Daemon> daemon_;
};

ScsiCommand Command(std::vector<std::uint8_t> cdb, Direction direction, std::uint8_t target = 0,
                    std::uint32_t timeout = 0) {
  ScsiCommand command;
  command.cdb = std::move(cdb);
  command.direction = direction;
  command.target_id = target;
  command.timeout_seconds = timeout;
  return command;
}

// A TEST UNIT READY from `host` on a thread of its own, given time to reach
// the driver; the future holds the host's result.
std::future<DWORD> TestUnitReadyInFlight(HostAdapter& host) {
  auto request = std::async(std::launch::async, [&host] {
    ScsiResult result;
    return host.PassThrough(Command({0}, Direction::kNone), {}, &result);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return request;
}

// A worker thread of this process with its own answer.
class WorkerThread {
 public:
  WorkerThread(std::string path, std::function<void(DriverBuffer*)> answer, int max = -1)
      : result_(std::async(std::launch::async,
                           [path, answer, max] { return RunWorker(path, answer, max); })) {}
  DWORD Join() { return result_.get(); }

 private:
  std::future<DWORD> result_;
};

TEST_F(VhbadrvTest, PortObjectsAreCreatedOnceAndNamed) {
  EXPECT_EQ(ERROR_SUCCESS, CreatePortObject(kUid));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, CreatePortObject(kUid));
  EXPECT_EQ(ERROR_SUCCESS, CreatePortObject("OTHER_UID"));

  rdp::DosDeviceNameBuffer first{}, second{};
  ASSERT_EQ(ERROR_SUCCESS, GetDosDeviceName(kUid, &first));
  ASSERT_EQ(ERROR_SUCCESS, GetDosDeviceName("OTHER_UID", &second));
  EXPECT_STREQ(first.Uid, "TESSERA_UID_0");
  for (const auto* names : {&first, &second}) {
    std::string dos = names->DosDeviceName;
    std::string scsi = names->ScsiPortName;
    EXPECT_LE(dos.size(), 63u);
    ASSERT_GT(dos.size(), rdp::kDosPrefixLength);
    EXPECT_EQ(dos[rdp::kDosPrefixLength], '\\');
    ASSERT_GE(scsi.size(), 2u);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(scsi[scsi.size() - 2]))) << scsi;
    // The port device callers build from the DOS name opens.
    EXPECT_TRUE(platform::CreateFile(rdp::PortDevicePath(dos)).valid()) << dos;
  }
  EXPECT_STRNE(first.DosDeviceName, second.DosDeviceName);
  EXPECT_STRNE(first.ScsiPortName, second.ScsiPortName);

  rdp::DosDeviceNameBuffer none{};
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetDosDeviceName("NO_SUCH_UID", &none));
}

TEST_F(VhbadrvTest, RegistrationAlwaysSucceeds) {
  platform::DeviceHandle control = OpenDevice(rdp::kControlDevicePath);
  // Unregistering without a registration is what another process's close does.
  EXPECT_EQ(ERROR_SUCCESS, Ioctl(control, rdp::IOCTL_UNREGISTER_PROCESS_WITH_DRIVER, {}, 0).result);
  EXPECT_EQ(ERROR_SUCCESS, Ioctl(control, rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER, {}, 0).result);
  EXPECT_EQ(ERROR_SUCCESS, Ioctl(control, rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER, {}, 0).result);
  EXPECT_EQ(ERROR_SUCCESS, Ioctl(control, rdp::IOCTL_UNREGISTER_PROCESS_WITH_DRIVER, {}, 0).result);
}

TEST_F(VhbadrvTest, ScsiPortNumberIsTheNextFreeInTheDeviceMap) {
  // Ports 0 and 2 belong to real adapters.
  for (const char* port : {"Scsi Port 0", "Scsi Port 2"}) {
    reg::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, reg::CreateKey(reg::RegKey::LocalMachine(),
                                            std::string("HARDWARE\\DEVICEMAP\\Scsi\\") + port, &key,
                                            reg::KeyOptions::kVolatile));
  }
  ASSERT_EQ(ERROR_SUCCESS, CreatePortObject("A"));
  ASSERT_EQ(ERROR_SUCCESS, CreatePortObject("B"));
  EXPECT_EQ(1u, ScsiPortNumber("A"));
  EXPECT_EQ(3u, ScsiPortNumber("B"));
}

// The kernel's SCSI hosts are real boards: a port never takes one's number,
// and one a host took since (tcm_loop, hot plug) moves at the next start.
TEST_F(VhbadrvTest, PortsStayAboveTheKernelsScsiHosts) {
  const auto add_hosts = [this](std::initializer_list<int> hosts) {
    for (int h : hosts) {
      fs::create_directories(root_.path() / "sys/class/scsi_host" / ("host" + std::to_string(h)));
    }
  };
  add_hosts({0, 1});
  ASSERT_EQ(ERROR_SUCCESS, CreatePortObject(kUid));
  EXPECT_EQ(2u, ScsiPortNumber(kUid));

  add_hosts({2, 3});
  EXPECT_EQ(0, daemon_->Stop());
  daemon_->Start();
  EXPECT_EQ(4u, ScsiPortNumber(kUid));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, CreatePortObject(kUid));

  EXPECT_EQ(0, daemon_->Stop());
  daemon_->Start();
  EXPECT_EQ(4u, ScsiPortNumber(kUid)) << "a port that collides with nothing keeps its number";
}

TEST_F(VhbadrvTest, PortObjectsSurviveARestart) {
  ASSERT_EQ(ERROR_SUCCESS, CreatePortObject(kUid));
  ASSERT_EQ(ERROR_SUCCESS, CreatePortObject("SECOND"));
  rdp::DosDeviceNameBuffer before{};
  ASSERT_EQ(ERROR_SUCCESS, GetDosDeviceName("SECOND", &before));

  EXPECT_EQ(0, daemon_->Stop());
  daemon_->Start();

  EXPECT_EQ(ERROR_ALREADY_EXISTS, CreatePortObject(kUid));
  rdp::DosDeviceNameBuffer after{};
  ASSERT_EQ(ERROR_SUCCESS, GetDosDeviceName("SECOND", &after));
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
  EXPECT_TRUE(platform::CreateFile(rdp::PortDevicePath(after.DosDeviceName)).valid());

  reg::RegKey parameters;
  ASSERT_EQ(ERROR_SUCCESS,
            reg::OpenKey(reg::RegKey::LocalMachine(), rdp::kParametersKey, &parameters));
  DWORD count = 0;
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryDword(parameters, rdp::kNumberOfPortsValue, &count));
  EXPECT_EQ(2u, count);
}

TEST_F(VhbadrvTest, ConnectAnswers2404UntilThePortIsDisconnected) {
  platform::DeviceHandle port = CreateAndConnect();
  // Connected by this live process and never disconnected.
  platform::DeviceHandle again = OpenDevice(PortPath(kUid));
  EXPECT_EQ(ERROR_DEVICE_IN_USE, Connect(again, 1));
  EXPECT_EQ(ERROR_SUCCESS, Disconnect(kUid));
  EXPECT_EQ(ERROR_SUCCESS, Connect(again, 1));
}

TEST_F(VhbadrvTest, APortHeldByADeadProcessCanBeConnected) {
  ASSERT_EQ(ERROR_SUCCESS, CreatePortObject(kUid));
  tessera::testing::Subprocess other(
      {TestProgram("vhbadrv_test_worker"), "connect", PortPath(kUid), "2"});
  ASSERT_EQ(0, other.WaitExitCode());
  platform::DeviceHandle port = OpenDevice(PortPath(kUid));
  EXPECT_EQ(ERROR_SUCCESS, Connect(port, 1));
}

TEST_F(VhbadrvTest, ControlCodesRefuseTheWrongDevice) {
  ASSERT_EQ(ERROR_SUCCESS, CreatePortObject(kUid));
  platform::DeviceHandle port = OpenDevice(PortPath(kUid));
  EXPECT_EQ(ERROR_INVALID_FUNCTION,
            Ioctl(port, rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER, {}, 0).result);
  platform::DeviceHandle control = OpenDevice(rdp::kControlDevicePath);
  EXPECT_EQ(ERROR_INVALID_FUNCTION,
            Ioctl(control, rdp::IOCTL_DISCONNECT_WAITING_THREADS, {}, 0).result);
}

TEST_F(VhbadrvTest, HostSideExistsWhileThePortIsConnected) {
  ASSERT_EQ(ERROR_SUCCESS, CreatePortObject(kUid));
  HostAdapter host;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, host.Open(ScsiPortNumber(kUid)));
  platform::DeviceHandle port = OpenDevice(PortPath(kUid));
  ASSERT_EQ(ERROR_SUCCESS, Connect(port, 1));
  EXPECT_EQ(ERROR_SUCCESS, host.Open(ScsiPortNumber(kUid)));
  ASSERT_EQ(ERROR_SUCCESS, Disconnect(kUid));
  HostAdapter later;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, later.Open(ScsiPortNumber(kUid)));
}

// A host program and a worker process: SCSI requests go through
// run/scsi/ScsiN and the answers come back.
TEST_F(VhbadrvTest, HostRequestsReachAWorkerProcessAndComeBack) {
  platform::DeviceHandle port = CreateAndConnect();
  tessera::testing::Subprocess worker(
      {TestProgram("vhbadrv_test_worker"), "serve", PortPath(kUid)});
  HostAdapter host = OpenHost();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    Direction direction;
    std::vector<std::uint8_t> data;  // data-out bytes, or the data-in size
    std::uint8_t status;
    std::uint32_t transferred;
    std::vector<std::uint8_t> sense;
  };
  const std::vector<std::uint8_t> out_data = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const std::vector<Case> cases = {
      {"data in", {0x12, 0, 0, 0, 36, 0}, Direction::kIn, std::vector<std::uint8_t>(36), 0, 36, {}},
      {"short data in",
       {0x12, 0, 6, 0, 36, 0},
       Direction::kIn,
       std::vector<std::uint8_t>(36),
       0,
       30,
       {}},
      {"no data", {0x00, 0, 0, 0, 0, 0}, Direction::kNone, {}, 0, 0, {}},
      {"data out reaches the worker",
       {0xEE, 0, 0, 0, 0, 0},
       Direction::kOut,
       out_data,
       2,
       12,
       std::vector<std::uint8_t>(out_data.begin(), out_data.end())},
      {"check condition keeps its sense",
       {0xFF, 0, 0, 0, 0, 0},
       Direction::kNone,
       {},
       2,
       0,
       std::vector<std::uint8_t>(std::begin(kFixedSense), std::end(kFixedSense))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScsiCommand command = Command(c.cdb, c.direction, 5);
    command.sense_length = static_cast<std::uint8_t>(c.sense.empty() ? 18 : c.sense.size());
    std::vector<std::uint8_t> data = c.data;
    ScsiResult result;
    ASSERT_EQ(ERROR_SUCCESS, host.PassThrough(command, data, &result));
    EXPECT_EQ(c.status, result.scsi_status);
    EXPECT_EQ(c.transferred, result.transferred);
    EXPECT_EQ(c.sense, result.sense);
    if (c.direction == Direction::kIn) {
      for (std::uint32_t i = 0; i < c.transferred; ++i) ASSERT_EQ(DataPattern(i, 5), data[i]) << i;
    }
  }

  // A worker that fails without a SCSI status is not reported as success.
  ScsiResult result;
  EXPECT_EQ(ERROR_IO_DEVICE,
            host.PassThrough(Command({0xFE, 0, 0, 0, 0, 0}, Direction::kNone), {}, &result));
  // No device at the target: the host learns it as such.
  EXPECT_EQ(kErrorDeviceNotConnected,
            host.PassThrough(Command({0xFD, 0, 0, 0, 0, 0}, Direction::kNone), {}, &result));

  std::vector<std::uint8_t> inquiry;
  ASSERT_EQ(ERROR_SUCCESS, host.GetInquiryData(&inquiry));
  ASSERT_EQ(kInquiryAnswerSize, inquiry.size());
  EXPECT_EQ(DataPattern(100, 0), inquiry[100]);
  IoScsiCapabilities caps{};
  ASSERT_EQ(ERROR_SUCCESS, host.GetCapabilities(&caps));
  EXPECT_EQ(24u, caps.Length);
  EXPECT_EQ(0x10000u, caps.MaximumTransferLength);
  std::vector<std::uint8_t> small;
  EXPECT_EQ(ERROR_MORE_DATA, host.GetInquiryData(&small, 100));
}

TEST_F(VhbadrvTest, TheWorkerGetsTheRequestRecord) {
  platform::DeviceHandle port = CreateAndConnect();
  DriverBuffer seen{};
  std::vector<std::uint8_t> data_seen;
  std::int32_t deadline_in_ms = 0;
  WorkerThread worker(
      PortPath(kUid),
      [&](DriverBuffer* record) {
        seen = *record;
        deadline_in_ms = static_cast<std::int32_t>(record->Reserved - MonotonicMillis32());
        data_seen.assign(record->IoBuffer + kDriverDataOffset,
                         record->IoBuffer + kDriverDataOffset + 4);
        CannedAnswer(record);
      },
      1);
  HostAdapter host = OpenHost();
  ScsiCommand command = Command({0x15, 0x10, 0, 0, 4, 0}, Direction::kOut, 3, 77);
  command.path_id = 1;
  command.lun = 2;
  std::vector<std::uint8_t> data = {0xDE, 0xAD, 0xBE, 0xEF};
  ScsiResult result;
  ASSERT_EQ(ERROR_SUCCESS, host.PassThrough(command, data, &result));
  EXPECT_EQ(ERROR_SUCCESS, worker.Join());

  EXPECT_EQ(IOCTL_SCSI_PASS_THROUGH_DIRECT, seen.IoControlCode);
  EXPECT_STREQ("TESSERA_UID_0", seen.AdapterUid);
  EXPECT_EQ(sizeof(ScsiPassThroughDirect32) + 4, seen.InBufferLength);
  ScsiPassThroughDirect32 block;
  std::memcpy(&block, seen.IoBuffer, sizeof(block));
  EXPECT_EQ(1, block.PathId);
  EXPECT_EQ(3, block.TargetId);
  EXPECT_EQ(2, block.Lun);
  EXPECT_EQ(6, block.CdbLength);
  EXPECT_EQ(0x15, block.Cdb[0]);
  EXPECT_EQ(4u, block.DataTransferLength);
  EXPECT_EQ(77u, block.TimeOutValue);
  EXPECT_EQ(kDriverSenseOffset, block.SenseInfoOffset);
  EXPECT_EQ(kDriverDataOffset, block.DataBuffer);
  EXPECT_EQ(data, data_seen);
  // The host's deadline, its 77 s as the clock runs them, still ahead.
  EXPECT_GT(deadline_in_ms, 0);
  EXPECT_LE(deadline_in_ms, static_cast<std::int32_t>(77000 * platform::TimeScale()) + 1);
}

// A worker may take and give back only the meaningful part of the record;
// what it leaves out reaches the host as zeroes, never as stale bytes, also
// where the record is one an earlier request of the host was built in.
TEST_F(VhbadrvTest, AWorkerExchangesOnlyTheRecordsMeaningfulPart) {
  platform::DeviceHandle port = CreateAndConnect();
  constexpr std::size_t kDataAt = kDriverBufferHeaderSize + kDriverDataOffset;
  std::vector<DWORD> returned;
  std::vector<DWORD> results;
  auto worker = std::async(std::launch::async, [&] {
    platform::DeviceHandle handle = OpenDevice(PortPath(kUid));
    auto record = std::make_unique<DriverBuffer>();
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(record.get()), kDriverBufferSize);
    // Data out of 16 bytes, answered whole; no data, answered without any;
    // then data in of 16 bytes, answered with 8 of them; then an answer
    // shorter than the header.
    const std::size_t answer_lengths[] = {kDataAt + 16, kDataAt, kDataAt + 8,
                                          kDriverBufferHeaderSize - 1};
    for (std::size_t answer : answer_lengths) {
      std::memset(record.get(), 0, kDriverBufferSize);
      DWORD got = 0;
      if (!platform::DeviceIoControl(handle, rdp::IOCTL_THREAD_WAIT_FOR_COMMAND, {}, bytes, &got)) {
        return;
      }
      returned.push_back(got);
      std::memset(record->IoBuffer + kDriverDataOffset, 0xA5, 16);
      ScsiPassThroughDirect32 block;
      std::memcpy(&block, record->IoBuffer, sizeof(block));
      block.ScsiStatus = 0;
      std::memcpy(record->IoBuffer, &block, sizeof(block));
      bool ok = platform::DeviceIoControl(handle, rdp::IOCTL_THREAD_RESULTS_AVAILABLE,
                                          bytes.first(answer), {}, &got);
      results.push_back(ok ? ERROR_SUCCESS : GetLastError());
    }
  });
  HostAdapter host = OpenHost();
  std::vector<std::uint8_t> out(16, 0x77);
  ScsiResult result;
  ASSERT_EQ(ERROR_SUCCESS,
            host.PassThrough(Command({0x3B, 0, 0, 0, 16, 0}, Direction::kOut), out, &result));
  ASSERT_EQ(ERROR_SUCCESS,
            host.PassThrough(Command({0x00, 0, 0, 0, 0, 0}, Direction::kNone), {}, &result));
  std::vector<std::uint8_t> in(16, 0xEE);
  ASSERT_EQ(ERROR_SUCCESS,
            host.PassThrough(Command({0x3C, 0, 0, 0, 16, 0}, Direction::kIn), in, &result));
  EXPECT_EQ(16u, result.transferred);
  std::vector<std::uint8_t> expected(16, 0);
  std::fill(expected.begin(), expected.begin() + 8, 0xA5);
  EXPECT_EQ(expected, in);
  EXPECT_EQ(ERROR_IO_DEVICE,
            host.PassThrough(Command({0x00, 0, 0, 0, 0, 0}, Direction::kNone), {}, &result));
  worker.get();

  EXPECT_EQ((std::vector<DWORD>{kDataAt + 16, kDataAt, kDataAt, kDataAt}), returned);
  EXPECT_EQ(
      (std::vector<DWORD>{ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_INVALID_PARAMETER}),
      results);
}

// A worker that holds no request and answers-and-waits is told so at once
// and does not start waiting; one that holds a request gets the next in
// the same exchange (every WorkerThread of these tests works so).
TEST_F(VhbadrvTest, AnswerAndWaitWithoutARequestFailsAtOnce) {
  platform::DeviceHandle port = CreateAndConnect();
  platform::DeviceHandle worker = OpenDevice(PortPath(kUid));
  auto record = std::make_unique<DriverBuffer>();
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(record.get()), kDriverBufferSize);
  DWORD got = 0;
  EXPECT_FALSE(platform::DeviceIoControl(worker, rdp::IOCTL_THREAD_RESULTS_AND_WAIT,
                                         bytes.first(kDriverBufferHeaderSize), bytes, &got));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());

  WorkerThread served(PortPath(kUid), CannedAnswer, 3);
  HostAdapter host = OpenHost();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::uint8_t> in(8);
    ScsiResult result;
    EXPECT_EQ(ERROR_SUCCESS,
              host.PassThrough(Command({0x12, 0, 0, 0, 8, 0}, Direction::kIn), in, &result));
  }
  EXPECT_EQ(ERROR_SUCCESS, served.Join());
}

TEST_F(VhbadrvTest, WorkersServeConcurrentRequestsSideBySide) {
  constexpr int kWorkers = 3;
  platform::DeviceHandle port = CreateAndConnect(kWorkers);
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  int most = 0;
  // Each worker keeps its request until all of them hold one: served one
  // after another, they would never get there.
  auto answer = [&](DriverBuffer* record) {
    std::unique_lock lock(mu);
    most = std::max(most, ++holding);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return most == kWorkers; });
    --holding;
    lock.unlock();
    CannedAnswer(record);
  };
  std::vector<std::unique_ptr<WorkerThread>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<WorkerThread>(PortPath(kUid), answer, 1));
  }
  std::vector<std::future<DWORD>> hosts;
  const unsigned scsi = ScsiPortNumber(kUid);
  for (int i = 0; i < kWorkers; ++i) {
    hosts.push_back(std::async(std::launch::async, [scsi, i] {
      HostAdapter host;
      DWORD rc = host.Open(scsi);
      if (rc != ERROR_SUCCESS) return rc;
      std::vector<std::uint8_t> data(8);
      ScsiResult result;
      rc = host.PassThrough(
          Command({0x12, 0, 0, 0, 8, 0}, Direction::kIn, static_cast<std::uint8_t>(i)), data,
          &result);
      if (rc == ERROR_SUCCESS && data[1] != DataPattern(1, static_cast<std::uint8_t>(i))) {
        rc = ERROR_INVALID_DATA;  // an answer meant for another request
      }
      return rc;
    }));
  }
  for (auto& host : hosts) EXPECT_EQ(ERROR_SUCCESS, host.get());
  for (auto& worker : workers) EXPECT_EQ(ERROR_SUCCESS, worker->Join());
  EXPECT_EQ(kWorkers, most);
}

// Commands that wait at one target (a load waiting for the cleaning
// cartridge, the moves queued behind it): workers take up to the bound of a
// target's requests, so its questions are answered beside a waiting one,
// and hold no more, so the other target's commands always find a worker.
TEST_F(VhbadrvTest, AWaitingTargetNeverHoldsUpAnother) {
  constexpr int kBound = static_cast<int>(kMaxTakenPerTarget);
  constexpr int kWorkers = 2 * kBound;
  platform::DeviceHandle port = CreateAndConnect(kWorkers);
  constexpr std::uint8_t kWaiting = 1;
  constexpr std::uint8_t kOther = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting_taken{0};
  auto answer = [&](DriverBuffer* record) {
    ScsiPassThroughDirect32 block;
    std::memcpy(&block, record->IoBuffer, sizeof(block));
    if (block.TargetId == kWaiting) {
      ++waiting_taken;
      if (block.Cdb[0] == 0x01) released.wait();
    }
    CannedAnswer(record);
  };
  std::vector<std::unique_ptr<WorkerThread>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<WorkerThread>(PortPath(kUid), answer));
  }
  const unsigned scsi = ScsiPortNumber(kUid);
  // A held-up command times out (after 100 s, scaled) instead of hanging.
  auto send = [scsi](std::uint8_t opcode, std::uint8_t target) {
    return std::async(std::launch::async, [scsi, opcode, target] {
      HostAdapter host;
      DWORD rc = host.Open(scsi);
      ScsiResult result;
      return rc != ERROR_SUCCESS
                 ? rc
                 : host.PassThrough(Command({opcode, 0, 0, 0, 0, 0}, Direction::kNone, target, 100),
                                    {}, &result);
    });
  };
  // The bound's worth of commands that wait, then a question: it reaches a
  // worker only once one of them is done.
  std::vector<std::future<DWORD>> slow;
  for (int i = 0; i < kBound; ++i) slow.push_back(send(0x01, kWaiting));
  while (waiting_taken.load() < kBound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::future<DWORD> beyond = send(0x00, kWaiting);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ERROR_SUCCESS, send(0x00, kOther).get());
  // The other target was served while the waiting ones still waited, and
  // idle workers did not take the target's request beyond its bound.
  for (auto& request : slow) {
    EXPECT_EQ(std::future_status::timeout, request.wait_for(std::chrono::seconds(0)));
  }
  EXPECT_EQ(kBound, waiting_taken.load());
  release.set_value();
  for (auto& request : slow) EXPECT_EQ(ERROR_SUCCESS, request.get());
  EXPECT_EQ(ERROR_SUCCESS, beyond.get());
  EXPECT_EQ(kBound + 1, waiting_taken.load());
  ASSERT_EQ(ERROR_SUCCESS, Disconnect(kUid));
  for (auto& worker : workers) EXPECT_EQ(ERROR_OPERATION_ABORTED, worker->Join());
}

TEST_F(VhbadrvTest, DisconnectReleasesEveryWaitingWorker) {
  platform::DeviceHandle port = CreateAndConnect(3);
  auto never = [](DriverBuffer*) { ADD_FAILURE() << "no request was sent"; };
  std::vector<std::unique_ptr<WorkerThread>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(std::make_unique<WorkerThread>(PortPath(kUid), never));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(ERROR_SUCCESS, Disconnect(kUid));
  for (auto& worker : workers) EXPECT_EQ(ERROR_OPERATION_ABORTED, worker->Join());
  // Later waits fail as well.
  EXPECT_EQ(ERROR_OPERATION_ABORTED, RunWorker(PortPath(kUid), never));
}

TEST_F(VhbadrvTest, DisconnectFailsRequestsThatNoWorkerTook) {
  platform::DeviceHandle port = CreateAndConnect();
  HostAdapter host = OpenHost();
  std::future<DWORD> request = TestUnitReadyInFlight(host);
  ASSERT_EQ(ERROR_SUCCESS, Disconnect(kUid));
  EXPECT_EQ(ERROR_OPERATION_ABORTED, request.get());
}

TEST_F(VhbadrvTest, AWorkerKilledWhileHoldingARequestFailsIt) {
  platform::DeviceHandle port = CreateAndConnect();
  const std::string marker = (root_.path() / "held").string();
  tessera::testing::Subprocess worker(
      {TestProgram("vhbadrv_test_worker"), "hold", PortPath(kUid), marker});
  auto host = std::async(std::launch::async, [scsi = ScsiPortNumber(kUid)] {
    HostAdapter adapter;
    DWORD rc = adapter.Open(scsi);
    ScsiResult result;
    return rc != ERROR_SUCCESS ? rc
                               : adapter.PassThrough(Command({0}, Direction::kNone), {}, &result);
  });
  ASSERT_TRUE(WaitForFile(marker));
  worker.Kill();
  EXPECT_EQ(ERROR_IO_DEVICE, host.get());
}

TEST_F(VhbadrvTest, RequestsTimeOut) {
  platform::DeviceHandle port = CreateAndConnect();
  HostAdapter host = OpenHost();
  ScsiResult result;
  // Nobody takes it.
  EXPECT_EQ(ERROR_SEM_TIMEOUT, host.PassThrough(Command({0}, Direction::kNone, 0, 2), {}, &result));

  // Taken, but answered after the time-out: the late answer is dropped and
  // the worker goes on.
  std::promise<void> timed_out;
  std::shared_future<void> timed_out_seen = timed_out.get_future().share();
  WorkerThread worker(
      PortPath(kUid),
      [&](DriverBuffer* record) {
        if (record->IoBuffer[28] == 0x01) timed_out_seen.wait();
        CannedAnswer(record);
      },
      2);
  EXPECT_EQ(ERROR_SEM_TIMEOUT,
            host.PassThrough(Command({0x01}, Direction::kNone, 0, 100), {}, &result));
  timed_out.set_value();
  EXPECT_EQ(ERROR_SUCCESS, host.PassThrough(Command({0x00}, Direction::kNone), {}, &result));
  EXPECT_EQ(ERROR_SUCCESS, worker.Join());
}

// A stopped daemon answers nothing; the host gives up by its own deadline,
// with a time-out, for commands with and without a time-out field.
TEST_F(VhbadrvTest, AHostGivesUpOnAStoppedDaemon) {
  platform::DeviceHandle port = CreateAndConnect();
  HostAdapter command_host = OpenHost();
  HostAdapter query_host = OpenHost();
  ASSERT_EQ(0, ::kill(daemon_->pid(), SIGSTOP));
  ScsiResult result;
  EXPECT_EQ(ERROR_SEM_TIMEOUT,
            command_host.PassThrough(Command({0}, Direction::kNone, 0, 2), {}, &result));
  IoScsiCapabilities caps{};
  EXPECT_EQ(ERROR_SEM_TIMEOUT, query_host.GetCapabilities(&caps));
  ASSERT_EQ(0, ::kill(daemon_->pid(), SIGCONT));
  // The connection that timed out is given up; a new one is served.
  EXPECT_EQ(ERROR_BROKEN_PIPE,
            command_host.PassThrough(Command({0}, Direction::kNone, 0, 2), {}, &result));
  WorkerThread worker(PortPath(kUid), CannedAnswer);
  HostAdapter again = OpenHost();
  EXPECT_EQ(ERROR_SUCCESS, again.PassThrough(Command({0}, Direction::kNone), {}, &result));
  ASSERT_EQ(ERROR_SUCCESS, Disconnect(kUid));
  EXPECT_EQ(ERROR_OPERATION_ABORTED, worker.Join());
}

// Raw frames, as a faulty or hostile client sends them.
class RawClient {
 public:
  explicit RawClient(std::string_view device) {
    std::optional<fs::path> path = platform::DeviceSocketPath(device);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path->c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(0, ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  }
  ~RawClient() { ::close(fd_); }
  int fd() const { return fd_; }

  void Send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // The reply's result, or -1 when the connection ends first.
  long long ReadResult() {
    std::uint8_t reply[8];
    std::size_t got = 0;
    while (got < sizeof(reply)) {
      ssize_t n = ::recv(fd_, reply + got, sizeof(reply) - got, 0);
      if (n <= 0) return -1;
      got += static_cast<std::size_t>(n);
    }
    std::uint32_t result;
    std::memcpy(&result, reply, 4);
    return result;
  }
  bool Closed() {
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

std::vector<std::uint8_t> Frame(std::uint32_t code, std::uint32_t in_len, std::uint32_t capacity,
                                std::size_t body) {
  std::vector<std::uint8_t> bytes(12 + body);
  std::memcpy(bytes.data(), &code, 4);
  std::memcpy(bytes.data() + 4, &in_len, 4);
  std::memcpy(bytes.data() + 8, &capacity, 4);
  return bytes;
}

TEST_F(VhbadrvTest, BadFramesAreAnsweredAndTheDaemonGoesOn) {
  platform::DeviceHandle port = CreateAndConnect();
  const std::string port_path = PortPath(kUid);
  const std::string host_path = rdp::ScsiPortName(ScsiPortNumber(kUid));
  std::vector<std::uint8_t> bad_block = Frame(IOCTL_SCSI_PASS_THROUGH_DIRECT, 44, 44, 44);
  bad_block[12] = 40;  // Length
  struct Case {
    const char* name;
    std::string device;
    std::vector<std::uint8_t> bytes;
    long long result;
  };
  const std::vector<Case> cases = {
      {"unknown code", std::string(rdp::kControlDevicePath), Frame(0x12345678, 0, 0, 0), 1},
      {"host code on the control device", std::string(rdp::kControlDevicePath),
       Frame(IOCTL_SCSI_GET_CAPABILITIES, 0, 24, 0), 1},
      {"create with 8 bytes", std::string(rdp::kControlDevicePath),
       Frame(rdp::IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT, 8, 32, 8), 87},
      {"create without a terminator", std::string(rdp::kControlDevicePath),
       [] {
         auto f = Frame(rdp::IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT, 32, 32, 32);
         std::memset(f.data() + 12, 'A', 32);
         return f;
       }(),
       87},
      {"names into a small buffer", std::string(rdp::kControlDevicePath),
       Frame(rdp::IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME, 160, 100, 160), 87},
      {"oversized input", std::string(rdp::kControlDevicePath),
       Frame(rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER, 2u << 20, 0, 0), 87},
      {"oversized output", std::string(rdp::kControlDevicePath),
       Frame(rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER, 0, 2u << 20, 0), 87},
      {"input stops short", std::string(rdp::kControlDevicePath),
       Frame(rdp::IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT, 32, 32, 10), 87},
      {"header stops short", std::string(rdp::kControlDevicePath), {0x24, 0x40, 0x99}, 87},
      {"wait with a small buffer", port_path,
       Frame(rdp::IOCTL_THREAD_WAIT_FOR_COMMAND, 4096, 4096, 4096), 87},
      {"answer and wait with a small buffer", port_path,
       Frame(rdp::IOCTL_THREAD_RESULTS_AND_WAIT, 4096, 4096, 4096), 87},
      {"pass-through block of the wrong length", host_path, bad_block, 87},
      {"pass-through without its data", host_path,
       [] {
         auto f = Frame(IOCTL_SCSI_PASS_THROUGH_DIRECT, 44, 44, 44);
         ScsiPassThroughDirect32 block{};
         block.Length = 44;
         block.CdbLength = 6;
         block.DataIn = SCSI_IOCTL_DATA_OUT;
         block.DataTransferLength = 16;
         std::memcpy(f.data() + 12, &block, 44);
         return f;
       }(),
       87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(c.device);
    client.Send(c.bytes);
    EXPECT_EQ(c.result, client.ReadResult());
    EXPECT_TRUE(client.Closed());
  }
  // Everyone else is still served.
  EXPECT_EQ(ERROR_ALREADY_EXISTS, CreatePortObject(kUid));
  platform::DeviceHandle again = OpenDevice(port_path);
  EXPECT_EQ(ERROR_DEVICE_IN_USE, Connect(again, 1));
}

// A connection that never sends is closed after a few seconds (scaled);
// one whose frame stops in the middle is answered as malformed first.
TEST_F(VhbadrvTest, SilentConnectionsAreClosed) {
  RawClient silent(rdp::kControlDevicePath);
  EXPECT_TRUE(silent.Closed());
  RawClient stalled(rdp::kControlDevicePath);
  stalled.Send(Frame(rdp::IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT, 32, 32, 4));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, stalled.ReadResult());
  EXPECT_TRUE(stalled.Closed());
}

// A host of the test's own on the virtual adapter's socket. It reads its
// replies with room for a descriptor, so the doorbell comes with the first.
class RawHost : public RawClient {
 public:
  using RawClient::RawClient;

  // Sends `frame` on the socket (nothing when empty) and reads a reply of
  // `reply_bytes` from it: its result, or -1 when the connection ends
  // first; a descriptor that came with it goes to *passed.
  long long Exchange(const std::vector<std::uint8_t>& frame, std::size_t reply_bytes,
                     int* passed = nullptr) {
    if (!frame.empty() && ::send(fd(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(frame.size())) {
      return -1;
    }
    std::vector<std::uint8_t> reply(reply_bytes);
    std::size_t got = 0;
    while (got < reply_bytes) {
      iovec iov{reply.data() + got, reply_bytes - got};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = ::recvmsg(fd(), &msg, MSG_CMSG_CLOEXEC);
      if (n <= 0) return -1;
      if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        if (passed != nullptr) *passed = fd;
      }
      got += static_cast<std::size_t>(n);
    }
    std::uint32_t result;
    std::memcpy(&result, reply.data(), 4);
    return result;
  }
};

const std::vector<std::uint8_t> kCapabilitiesQuery =
    Frame(IOCTL_SCSI_GET_CAPABILITIES, 0, sizeof(IoScsiCapabilities), 0);
constexpr std::size_t kCapabilitiesReply = 8 + sizeof(IoScsiCapabilities);

// A host that then counts nonsense on the doorbell (far ahead, or back) is
// still answered in turn, since the counts are only hints.
TEST_F(VhbadrvTest, AHostThatCountsWronglyIsStillAnswered) {
  platform::DeviceHandle port = CreateAndConnect();
  tessera::testing::Subprocess worker(
      {TestProgram("vhbadrv_test_worker"), "serve", PortPath(kUid)});
  RawHost host(rdp::ScsiPortName(ScsiPortNumber(kUid)));
  int page_fd = -1;
  ASSERT_EQ(ERROR_SUCCESS, host.Exchange(kCapabilitiesQuery, kCapabilitiesReply, &page_fd));
  platform::Doorbell bell = platform::Doorbell::Adopt(page_fd);
  ASSERT_TRUE(bell.mapped());
  // The daemon counts a reply once it is sent, which may be after it is read.
  auto replies_counted = [&](std::uint32_t want) {
    for (int i = 0; i < 5000 && bell.counts()->server_sent.load() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bell.counts()->server_sent.load();
  };
  EXPECT_EQ(1u, replies_counted(1));
  for (std::uint32_t lie : {0x7FFFFFF0u, 0u, 0x80000000u, 3u}) {
    SCOPED_TRACE(lie);
    bell.counts()->client_sent.store(lie);
    int none = -1;
    EXPECT_EQ(ERROR_SUCCESS, host.Exchange(kCapabilitiesQuery, kCapabilitiesReply, &none));
    EXPECT_EQ(-1, none);
  }
  EXPECT_EQ(5u, replies_counted(5));
}

// A request that comes through the page is checked as one on the socket:
// a sound one is answered (through the page), and one whose lengths do not
// hold is refused and its connection closed, while the daemon goes on.
TEST_F(VhbadrvTest, MailFromAHostIsCheckedAsTheSocketIs) {
  platform::DeviceHandle port = CreateAndConnect();
  tessera::testing::Subprocess worker(
      {TestProgram("vhbadrv_test_worker"), "serve", PortPath(kUid)});
  const std::string adapter = rdp::ScsiPortName(ScsiPortNumber(kUid));
  // Where the answer comes: through the page, on the socket with the
  // connection kept, or on the socket as a refusal that closes it.
  enum class Answer { kMail, kSocket, kRefused };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::uint32_t length;  // what the slot says
    bool reads_mail;       // the host says it reads mail
    long long result;
    Answer answer;
  };
  const std::uint32_t too_big = platform::kMaxFrameBytes + 1;
  const std::vector<Case> cases = {
      {"a sound request", kCapabilitiesQuery, 12, true, ERROR_SUCCESS, Answer::kMail},
      // Its mail is still read; its answers stay on the socket.
      {"a host that never said it reads mail", kCapabilitiesQuery, 12, false, ERROR_SUCCESS,
       Answer::kSocket},
      {"input shorter than its header says",
       Frame(IOCTL_SCSI_GET_CAPABILITIES, 100, sizeof(IoScsiCapabilities), 0), 12, true,
       ERROR_INVALID_PARAMETER, Answer::kRefused},
      {"a length beyond the slot", kCapabilitiesQuery, 0xFFFFFFFFu, true, ERROR_INVALID_PARAMETER,
       Answer::kRefused},
      {"a length below a header", kCapabilitiesQuery, 5, true, ERROR_INVALID_PARAMETER,
       Answer::kRefused},
      {"input above the frame limit", Frame(IOCTL_SCSI_GET_CAPABILITIES, too_big, 0, 0), 12, true,
       ERROR_INVALID_PARAMETER, Answer::kRefused},
      {"room above the frame limit", Frame(IOCTL_SCSI_GET_CAPABILITIES, 0, too_big, 0), 12, true,
       ERROR_INVALID_PARAMETER, Answer::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHost host(adapter);
    int page_fd = -1;
    ASSERT_EQ(ERROR_SUCCESS, host.Exchange(kCapabilitiesQuery, kCapabilitiesReply, &page_fd));
    platform::Doorbell bell = platform::Doorbell::Adopt(page_fd);
    ASSERT_TRUE(bell.has_mail());
    platform::DoorbellCounts* counts = bell.counts();
    if (c.reads_mail) counts->client_reads_mail.store(1);
    // Posted by hand, not with PostMail: the case's length, which may lie,
    // must be in the slot before the frame counts as posted.
    platform::MailSlot* slot = bell.client_mail();
    std::memcpy(reinterpret_cast<std::uint8_t*>(slot) + sizeof(platform::MailSlot), c.frame.data(),
                c.frame.size());
    slot->length.store(c.length);
    slot->posted.store(2);
    counts->client_sent.store(2);
    // The daemon may sleep: the wake-up frame a client sends with mail.
    const std::vector<std::uint8_t> wake = Frame(platform::kMailWake, 0, 0, 0);
    ASSERT_EQ(static_cast<ssize_t>(wake.size()),
              ::send(host.fd(), wake.data(), wake.size(), MSG_NOSIGNAL));
    switch (c.answer) {
      case Answer::kMail: {
        for (int i = 0; i < 5000 && !platform::MailHolds(bell.server_mail(), 2); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(platform::MailHolds(bell.server_mail(), 2));
        std::vector<std::uint8_t> reply;
        ASSERT_TRUE(platform::TakeMail(bell.server_mail(), 2, &reply));
        ASSERT_EQ(kCapabilitiesReply, reply.size());
        EXPECT_EQ(c.result, platform::GetLe32(reply.data()));
        break;
      }
      case Answer::kSocket:
        EXPECT_EQ(c.result, host.Exchange({}, kCapabilitiesReply));
        EXPECT_EQ(c.result, host.Exchange(kCapabilitiesQuery, kCapabilitiesReply));
        break;
      case Answer::kRefused:
        EXPECT_EQ(c.result, host.Exchange({}, 8));
        EXPECT_TRUE(host.Closed());
        break;
    }
  }
  RawHost after(adapter);
  EXPECT_EQ(ERROR_SUCCESS, after.Exchange(kCapabilitiesQuery, kCapabilitiesReply));
}

// Requests that arrive together (one read of the daemon takes them both)
// are still answered one after the other.
TEST_F(VhbadrvTest, RequestsSentTogetherAreAnsweredInTurn) {
  RawClient client(rdp::kControlDevicePath);
  std::vector<std::uint8_t> two = Frame(rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER, 0, 0, 0);
  std::vector<std::uint8_t> create = Frame(rdp::IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT, 32, 32, 32);
  std::memcpy(create.data() + 12, "PIPELINED", 10);
  two.insert(two.end(), create.begin(), create.end());
  client.Send(two);
  EXPECT_EQ(ERROR_SUCCESS, client.ReadResult());
  EXPECT_EQ(ERROR_SUCCESS, client.ReadResult());
  EXPECT_EQ(ERROR_ALREADY_EXISTS, CreatePortObject("PIPELINED"));
}

// The daemon's resident memory in KiB (VmRSS), 0 when unknown.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A thousand connections that announce a 1 MiB frame and stall: beyond the
// bound for one process they are refused at once, the rest are closed when
// they stay silent, the daemon's memory stays small, and another process is
// served all the while.
TEST_F(VhbadrvTest, HostileConnectionsAreBoundedAndOthersServed) {
  platform::DeviceHandle port = CreateAndConnect();
  WorkerThread worker(PortPath(kUid), CannedAnswer);
  HostAdapter host = OpenHost();
  ScsiResult result;
  ASSERT_EQ(ERROR_SUCCESS, host.PassThrough(Command({0}, Direction::kNone), {}, &result));
  const long before = ResidentKiB(daemon_->pid());

  constexpr int kHostile = 1000;
  const std::string marker = (root_.path() / "flood").string();
  tessera::testing::Subprocess flood({TestProgram("vhbadrv_test_worker"), "flood",
                                      rdp::ScsiPortName(ScsiPortNumber(kUid)),
                                      std::to_string(kHostile), marker});
  ASSERT_TRUE(WaitForFile(marker));
  const long during = ResidentKiB(daemon_->pid());
  // Served while the hostile connections are open, on a connection of its
  // own as a new host's.
  HostAdapter other = OpenHost();
  EXPECT_EQ(ERROR_SUCCESS, other.PassThrough(Command({0}, Direction::kNone), {}, &result));
  EXPECT_EQ(ERROR_SUCCESS, host.PassThrough(Command({0}, Direction::kNone), {}, &result));
  EXPECT_EQ(0, flood.WaitExitCode());
  std::ifstream in(marker);
  std::string counts;
  std::getline(in, counts);
  EXPECT_EQ("refused=" + std::to_string(kHostile - static_cast<int>(kMaxConnectionsPerProcess)) +
                " answered=" + std::to_string(kMaxConnectionsPerProcess) + " closed=0",
            counts);
  EXPECT_GT(before, 0);
  EXPECT_LT(during - before, 32 * 1024) << "KiB taken by the stalled frames";
  std::printf("daemon VmRSS %ld KiB before, %ld KiB during the flood\n", before, during);
  EXPECT_EQ(ERROR_SUCCESS, host.PassThrough(Command({0}, Direction::kNone), {}, &result));
  ASSERT_EQ(ERROR_SUCCESS, Disconnect(kUid));
  EXPECT_EQ(ERROR_OPERATION_ABORTED, worker.Join());
}

TEST_F(VhbadrvTest, APeerWithoutAccessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  auto as_nobody = [](auto body) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
      ::_exit(static_cast<int>(body()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto open_control = [] {
    platform::DeviceHandle control = platform::CreateFile(rdp::kControlDevicePath);
    if (!control) return GetLastError();
    return Ioctl(control, rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER, {}, 0).result;
  };
  // The sockets are the owner's alone.
  EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), as_nobody(open_control));

  // Even with the file modes opened up, the daemon knows its peer.
  std::optional<fs::path> socket = platform::DeviceSocketPath(rdp::kControlDevicePath);
  for (fs::path p = *socket; p != root_.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0777);
  }
  EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), as_nobody(open_control));
}

TEST_F(VhbadrvTest, StoppingTheDaemonFailsRequestsInFlight) {
  platform::DeviceHandle port = CreateAndConnect();
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WorkerThread worker(
      PortPath(kUid),
      [&](DriverBuffer*) {
        holding.set_value();
        released.wait();
      },
      1);
  auto host = std::async(std::launch::async, [scsi = ScsiPortNumber(kUid)] {
    HostAdapter adapter;
    DWORD rc = adapter.Open(scsi);
    ScsiResult result;
    return rc != ERROR_SUCCESS ? rc
                               : adapter.PassThrough(Command({0}, Direction::kNone), {}, &result);
  });
  holding.get_future().wait();
  EXPECT_EQ(0, daemon_->Stop());
  EXPECT_EQ(ERROR_OPERATION_ABORTED, host.get());
  release.set_value();
  EXPECT_NE(ERROR_SUCCESS, worker.Join());
}

TEST_F(VhbadrvTest, AKilledDaemonLeavesNoRequestWithoutAnAnswer) {
  platform::DeviceHandle port = CreateAndConnect();
  HostAdapter host = OpenHost();
  std::future<DWORD> request = TestUnitReadyInFlight(host);
  daemon_->Kill();
  EXPECT_EQ(ERROR_BROKEN_PIPE, request.get());
  EXPECT_EQ(ERROR_BROKEN_PIPE, Connect(port, 1));

  // Restarted, it has its port objects and no stale connection.
  daemon_->Start();
  EXPECT_EQ(ERROR_ALREADY_EXISTS, CreatePortObject(kUid));
  HostAdapter gone;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, gone.Open(ScsiPortNumber(kUid)));
  platform::DeviceHandle again = OpenDevice(PortPath(kUid));
  EXPECT_EQ(ERROR_SUCCESS, Connect(again, 1));
}

TEST_F(VhbadrvTest, OnlyOneDaemonServesAMachine) {
  tessera::testing::Subprocess second({tessera::testing::BinPath("vhbadrv")});
  EXPECT_EQ(1, second.WaitExitCode());
  EXPECT_EQ(ERROR_SUCCESS, CreatePortObject(kUid));
}

}  // namespace
}  // namespace tessera::vhbadrv::testing
