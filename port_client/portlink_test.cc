// libportlink.so against the real driver daemon, with a test entry in place
// of the emulation's request entry and host requests through run/scsi/ScsiN.
#include "port_client/portlink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/ntddscsi.h"
#include "platform/registry.h"
#include "port_client/port_test_driver.h"
#include "port_driver/remote_device_port.h"
#include "testing/machine_root.h"

namespace tessera {
namespace {

using portlink_testing::DriverService;
using portlink_testing::HostPassThrough;
using portlink_testing::QueryPort;
using portlink_testing::ThreadsNamed;

constexpr const char* kUid = "TESSERA_UID_0";
constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpInquiry = 0x12;
// Both opcodes lie in the SCSI vendor-specific range, so they cannot collide with a standard
// command.
constexpr std::uint8_t kOpThrow = 0xE0;     // the test entry throws
constexpr std::uint8_t kOpScribble = 0xE1;  // the test entry writes nonsense everywhere

// What the test entry saw. The entry is a plain function, as the request
// entry is, so it reaches this through one pointer.
struct EntryLog {
  // Guards the fields below while requests may be running; tests read them without it once their
  // host calls have returned.
  std::mutex mu;
  std::condition_variable cv;
  // An arriving request counts itself, so at 1 a lone request passes straight through.
  int gate = 1;  // requests that must be inside the entry before any leaves
  // Counts arrivals and never goes down, so once a gate has been reached later requests pass it at
  // once.
  int inside = 0;
  // Stays false after a single timed-out wait.
  bool gate_met = true;
  std::set<int> worker_tids;
  int calls = 0;
};
// Set for the lifetime of a PortlinkTest. The entry uses it unchecked, so no request may arrive
// outside that time.
EntryLog* g_log = nullptr;

// Runs on the worker threads: logs the arrival, waits at the gate, then throws, scribbles or
// answers according to the opcode.
std::uint32_t TestEntry(DriverBuffer* request) {
  {
    // Waiting releases the lock, without which the other workers could not get in to satisfy the
    // gate.
    std::unique_lock lock(g_log->mu);
    ++g_log->calls;
    g_log->worker_tids.insert(static_cast<int>(gettid()));
    ++g_log->inside;
    // Wakes the requests that came earlier, so that they check the count again.
    g_log->cv.notify_all();
    // Requests served one after another would never all be inside at once.
    if (!g_log->cv.wait_for(lock, std::chrono::seconds(10),
                            [] { return g_log->inside >= g_log->gate; })) {
      // The request is still answered after a timeout, so the test reports a failure instead of
      // hanging.
      g_log->gate_met = false;
    }
  }
  auto* block = reinterpret_cast<ScsiPassThroughDirect32*>(request->IoBuffer);
  const std::uint8_t opcode = block->Cdb[0];
  // The exception leaves through the callback, so catching it falls to the worker that called.
  if (request->IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT && opcode == kOpThrow) {
    throw std::runtime_error("entry failed");
  }
  if (request->IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT && opcode == kOpScribble) {
    // Overwrites the status, the lengths and the block alike, so the worker gets nothing usable
    // back.
    std::memset(request, 0xFF, sizeof(DriverBuffer));
    return 0;
  }
  // Requests with another control code go back with their buffer unchanged.
  if (request->IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    // An offset into IoBuffer, not a pointer.
    const std::uint32_t at = block->DataBuffer;
    const std::uint32_t length = block->DataTransferLength;
    // Subtracting after the first check keeps the sum of offset and length from wrapping in 32
    // bits. Two bytes are written, hence the minimum length.
    if (at <= kIoBufferSize && length <= kIoBufferSize - at && length >= 2) {
      request->IoBuffer[at] = block->TargetId;  // whose answer this is
      request->IoBuffer[at + 1] = opcode;
    }
    block->ScsiStatus = 0;
    request->Status = 0;
    request->ReturnedLength = request->InBufferLength;
  }
  return 0;
}

// The adapter bus information of an adapter whose changers stand at
// `targets`, in the layout the emulation builds.
std::vector<std::uint8_t> BusInfo(const std::vector<std::uint8_t>& targets) {
  // The 12-byte header and 80 bytes per target must fit in 1024 bytes: 12 targets end at 972, and
  // a thirteenth would run past the end.
  std::vector<std::uint8_t> info(kAdapterBusInfoSize, 0);
  // The header is laid out as SCSI_ADAPTER_BUS_INFO: one bus, then its unit count at byte 4, the
  // initiator's ID at 5 and the offset of the first inquiry entry at 8.
  info[0] = 1;
  info[4] = static_cast<std::uint8_t>(targets.size());
  info[5] = 7;
  info[8] = 12;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const std::size_t at = 12 + 80 * k;
    info[at + 1] = targets[k];
    info[at + 4] = 36;
    // Links are offsets from the start of the buffer, and 0 ends the list. With two targets the
    // first entry at 12 points to 92 and the second holds 0.
    const std::uint32_t next = k + 1 == targets.size() ? 0 : static_cast<std::uint32_t>(at + 80);
    std::memcpy(&info[at + 8], &next, 4);
    std::memset(&info[at + 12], ' ', 68);
    // Byte 8 of the inquiry data is where the vendor field starts; vendor, product and revision
    // take 8, 16 and 4 bytes, which completes the 36 bytes declared above.
    std::memcpy(&info[at + 20], "TESSERA VIRTUAL CHANGER 0001", 28);
  }
  return info;
}

class PortlinkTest : public ::testing::Test {
 protected:
  PortlinkTest() { g_log = &log_; }
  ~PortlinkTest() override { g_log = nullptr; }

  // The order matters: creating the port object and registering both need the running driver. A
  // failed step skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(RDCLoadRemoteDevicePort()) << GetLastError();
    ASSERT_TRUE(RDCCreateRemoteDevicePortObject(kUid)) << GetLastError();
    ASSERT_TRUE(RDCRegisterProcessWithDriver()) << GetLastError();
  }

  void TearDown() override {
    // A worker reads the test's config (on the test's stack, gone now) for
    // each request. Its answer reached the test through the driver daemon,
    // which orders that read before this frame's reuse; the thread-safety
    // checker does not see across processes, so the entry's lock says it
    // here.
    { std::lock_guard lock(log_.mu); }
    if (connected_) RDCDisconnectFromRemoteDevicePortObject(kUid);
    RDCUnRegisterProcessWithDriver();
  }

  // A config for `devices` changers; bus information for them unless
  // `with_bus_info` is false.
  RemoteDevicePortConfig MakeConfig(std::uint32_t devices, bool with_bus_info = true) {
    std::vector<std::uint8_t> targets;
    // Target IDs start at 2, so three devices stand at 2, 3 and 4.
    for (std::uint32_t i = 0; i < devices; ++i) targets.push_back(static_cast<std::uint8_t>(2 + i));
    // Kept in the fixture because the config stores only the address; the next MakeConfig call
    // replaces these bytes.
    bus_info_ = BusInfo(targets);
    RemoteDevicePortConfig config{};
    config.DevicesControlled = devices;
    std::strcpy(config.Uid, kUid);
    config.RequestCallback = TestEntry;
    config.AdapterBusInfo = with_bus_info ? bus_info_.data() : nullptr;
    return config;
  }

  // Remembers the outcome for TearDown. A test that calls the export directly leaves connected_ as
  // it was.
  bool Connect(RemoteDevicePortConfig* config) {
    connected_ = RDCConnectToRemoteDevicePortObject(config) != 0;
    return connected_;
  }

  static bool MapExists(const std::string& below) {
    reg::RegKey key;
    return reg::OpenKey(reg::RegKey::LocalMachine(), "HARDWARE\\Devicemap\\Scsi\\" + below, &key) ==
           ERROR_SUCCESS;
  }
  // Counts the direct subkeys of the device map, one per port with entries, so 0 means that
  // nothing was written.
  static DWORD MapPorts() {
    reg::RegKey key;
    DWORD subkeys = 0;
    reg::OpenKey(reg::RegKey::LocalMachine(), "HARDWARE\\Devicemap\\Scsi", &key);
    reg::QueryInfoKey(key, &subkeys, nullptr);
    return subkeys;
  }
  static std::string PortKey(int port) { return "Scsi Port " + std::to_string(port); }

  // Workers and the connect thread are told apart by thread name alone, across the whole process.
  static int Workers() { return ThreadsNamed("PortLinkThread"); }
  static int ConnectThreads() { return ThreadsNamed("PortLinkConnect"); }

  // Waits (bounded, for a hung daemon) until the port's threads are down to
  // `workers` and `connect_threads`.
  static bool WaitForThreads(int workers, int connect_threads) {
    // Threads end some time after the call that releases them, so this polls: 2000 rounds of 10
    // ms, about 20 seconds at most.
    for (int i = 0; i < 2000; ++i) {
      if (Workers() == workers && ConnectThreads() == connect_threads) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the service is stopped while its machine root still
  // exists.
  testing::ScopedMachineRoot root_;
  DriverService service_;
  EntryLog log_;
  std::vector<std::uint8_t> bus_info_;
  bool connected_ = false;
};

TEST_F(PortlinkTest, ThreeDevicesAreServedSideBySide) {
  RemoteDevicePortConfig config = MakeConfig(3);
  ASSERT_TRUE(Connect(&config)) << GetLastError();
  const auto port = QueryPort(kUid);
  ASSERT_GE(port.scsi_port, 0);
  EXPECT_STREQ(config.DosDeviceName, port.dos_device_name.c_str());
  // The connect thread stays; the driver's number of workers per device.
  EXPECT_EQ(ConnectThreads(), 1);
  EXPECT_EQ(Workers(), 3 * static_cast<int>(rdp::kRequestsPerTarget));

  for (int t : {2, 3, 4}) {
    EXPECT_TRUE(MapExists(PortKey(port.scsi_port) + "\\Scsi Bus 0\\Target Id " + std::to_string(t) +
                          "\\Logical Unit Id 0"));
  }

  {
    std::lock_guard lock(log_.mu);
    log_.gate = 3;
  }
  std::vector<portlink_testing::HostAnswer> answers(3);
  std::vector<std::thread> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.emplace_back([&, i] {
      answers[i] =
          HostPassThrough(port.scsi_port, static_cast<std::uint8_t>(2 + i), kOpInquiry, 36);
    });
  }
  for (auto& h : hosts) h.join();

  EXPECT_TRUE(log_.gate_met) << "the three requests were not inside the entry together";
  EXPECT_EQ(log_.worker_tids.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].result, 0u);
    EXPECT_EQ(answers[i].scsi_status, 0);
    ASSERT_EQ(answers[i].data.size(), 36u);
    EXPECT_EQ(answers[i].data[0], 2 + i) << "answer went to another host";
    EXPECT_EQ(answers[i].data[1], kOpInquiry);
  }
}

TEST_F(PortlinkTest, DisconnectEndsWorkersAndKeepsThePort) {
  RemoteDevicePortConfig config = MakeConfig(3);
  ASSERT_TRUE(Connect(&config)) << GetLastError();
  const auto port = QueryPort(kUid);
  ASSERT_TRUE(MapExists(PortKey(port.scsi_port)));

  ASSERT_TRUE(RDCDisconnectFromRemoteDevicePortObject(kUid)) << GetLastError();
  connected_ = false;
  // The workers end, and with them the connect thread: a process that
  // connects again and again keeps none of them.
  EXPECT_TRUE(WaitForThreads(0, 0)) << "workers still running: " << Workers();
  EXPECT_FALSE(MapExists(PortKey(port.scsi_port)));
  EXPECT_NE(HostPassThrough(port.scsi_port, 2, kOpTestUnitReady, 2).result, 0u);

  // The port object stays, and the same UID connects again.
  EXPECT_FALSE(RDCCreateRemoteDevicePortObject(kUid));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  RemoteDevicePortConfig again = MakeConfig(1);
  ASSERT_TRUE(Connect(&again)) << GetLastError();
  EXPECT_EQ(QueryPort(kUid).scsi_port, port.scsi_port);
  EXPECT_TRUE(MapExists(PortKey(port.scsi_port)));
  auto answer = HostPassThrough(port.scsi_port, 2, kOpInquiry, 8);
  EXPECT_EQ(answer.result, 0u);
  ASSERT_EQ(answer.data.size(), 8u);
  EXPECT_EQ(answer.data[0], 2);
}

TEST_F(PortlinkTest, EmptyUidFailsWithoutWritingAnything) {
  RemoteDevicePortConfig config = MakeConfig(3);
  config.Uid[0] = '\0';
  EXPECT_FALSE(Connect(&config));
  // An empty UID has its own error, distinct from the invalid parameter given for one without a
  // terminator.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(MapPorts(), 0u);
  // Here the connect thread must go as well, unlike after a disconnect.
  EXPECT_TRUE(WaitForThreads(0, 0)) << "a worker or the connect thread kept running";
  EXPECT_EQ(config.DosDeviceName[0], '\0');
}

TEST_F(PortlinkTest, BadConfigsAreRefused) {
  EXPECT_FALSE(RDCConnectToRemoteDevicePortObject(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  RemoteDevicePortConfig config = MakeConfig(1);
  config.RequestCallback = nullptr;
  EXPECT_FALSE(Connect(&config));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Built afresh so that the null callback from the previous step cannot cause the refusal.
  config = MakeConfig(1);
  std::memset(config.Uid, 'U', sizeof(config.Uid));  // no terminator
  EXPECT_FALSE(Connect(&config));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MapPorts(), 0u);
}

TEST_F(PortlinkTest, FailedDevicesControlledRemovesTheEntriesItWrote) {
  RemoteDevicePortConfig first = MakeConfig(1);
  ASSERT_TRUE(Connect(&first)) << GetLastError();
  const auto port = QueryPort(kUid);
  ASSERT_TRUE(MapExists(PortKey(port.scsi_port)));

  // The port is still connected, so the driver refuses the devices count
  // after the entries of this connect (target 2, 3, 4) have been written.
  std::vector<std::uint8_t> info = BusInfo({2, 3, 4});
  // MakeConfig supplies bus information of its own; the next line points the config at the local
  // copy instead.
  RemoteDevicePortConfig second = MakeConfig(3);
  second.AdapterBusInfo = info.data();
  // Called directly, so that this failure does not clear connected_ and TearDown still releases
  // the first connection.
  EXPECT_FALSE(RDCConnectToRemoteDevicePortObject(&second));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_IN_USE);
  // Both connects write under the same port key, so the clean-up takes the first connect's entry
  // with it.
  EXPECT_FALSE(MapExists(PortKey(port.scsi_port)));
}

TEST_F(PortlinkTest, WithoutBusInfoNoEntriesButWorkersServe) {
  RemoteDevicePortConfig config = MakeConfig(2, /*with_bus_info=*/false);
  ASSERT_TRUE(Connect(&config)) << GetLastError();
  EXPECT_EQ(MapPorts(), 0u);
  // Target 3 is the second device, so requests reach it although the device map names no target.
  auto answer = HostPassThrough(QueryPort(kUid).scsi_port, 3, kOpInquiry, 4);
  EXPECT_EQ(answer.result, 0u);
  ASSERT_EQ(answer.data.size(), 4u);
  EXPECT_EQ(answer.data[0], 3);
}

TEST_F(PortlinkTest, NoDevicesConnectsWithoutWorkers) {
  RemoteDevicePortConfig config = MakeConfig(0);
  ASSERT_TRUE(Connect(&config)) << GetLastError();
  // The connect succeeds with the connect thread as the only one of the two kinds running.
  EXPECT_EQ(Workers(), 0);
  EXPECT_EQ(ConnectThreads(), 1);
}

// Whatever the entry does to its buffer, the worker goes on with the next
// request and the process stays up.
TEST_F(PortlinkTest, WorkerSurvivesAFailingEntry) {
  RemoteDevicePortConfig config = MakeConfig(1);
  ASSERT_TRUE(Connect(&config)) << GetLastError();
  const int port = QueryPort(kUid).scsi_port;
  for (std::uint8_t op : {kOpThrow, kOpScribble}) {
    SCOPED_TRACE(op);
    HostPassThrough(port, 2, op, 16);  // any answer will do
    auto answer = HostPassThrough(port, 2, kOpInquiry, 4);
    EXPECT_EQ(answer.result, 0u);
    ASSERT_EQ(answer.data.size(), 4u);
    EXPECT_EQ(answer.data[0], 2);
  }
  // No worker ended: the ones that ran the failing entries still serve.
  EXPECT_LE(log_.worker_tids.size(), rdp::kRequestsPerTarget);
  EXPECT_EQ(Workers(), static_cast<int>(rdp::kRequestsPerTarget));
}

TEST_F(PortlinkTest, DisconnectOfAnUnknownUidRemovesNothing) {
  RemoteDevicePortConfig config = MakeConfig(1);
  ASSERT_TRUE(Connect(&config)) << GetLastError();
  const auto port = QueryPort(kUid);
  EXPECT_FALSE(RDCDisconnectFromRemoteDevicePortObject("NO_SUCH_UID"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The connected port must keep its map entry and, as the next check shows, go on serving.
  EXPECT_TRUE(MapExists(PortKey(port.scsi_port)));
  EXPECT_EQ(HostPassThrough(port.scsi_port, 2, kOpInquiry, 4).result, 0u);
}

TEST_F(PortlinkTest, PortObjectUids) {
  EXPECT_FALSE(RDCCreateRemoteDevicePortObject(kUid));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The longest UID allowed: 31 characters and the terminator fill the 32-byte field.
  EXPECT_TRUE(RDCCreateRemoteDevicePortObject(std::string(31, 'A').c_str())) << GetLastError();
  // One UID is empty and the other has 34 characters, so both fall outside the range of 1 to 31.
  for (const char* bad : {"", "0123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(RDCCreateRemoteDevicePortObject(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(RDCCreateRemoteDevicePortObject(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PortlinkTest, ServiceStartAndStopReportTheManagersErrors) {
  // Running since SetUp.
  EXPECT_FALSE(RDCLoadRemoteDevicePort());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_TRUE(RDCUnLoadRemoteDevicePort()) << GetLastError();
  EXPECT_FALSE(RDCUnLoadRemoteDevicePort());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // With the service stopped there is no control device to open, which surfaces as file not found.
  EXPECT_FALSE(RDCRegisterProcessWithDriver());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The port object outlives a restart.
  EXPECT_TRUE(RDCLoadRemoteDevicePort()) << GetLastError();
  EXPECT_FALSE(RDCCreateRemoteDevicePortObject(kUid));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

// Provides a machine root without a driver service; a test that needs the service makes its own.
class PortlinkServiceTest : public ::testing::Test {
 protected:
  testing::ScopedMachineRoot root_;
};

TEST_F(PortlinkServiceTest, MissingServiceFailsWith1060) {
  EXPECT_FALSE(RDCLoadRemoteDevicePort());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(RDCUnLoadRemoteDevicePort());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// A file that cannot be opened reads as an empty string, so the searches in the log then fail.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(PortlinkServiceTest, NothingIsTracedBeforeRegistration) {
  // A local object, so it stops the daemon before the fixture's root goes away.
  DriverService service;
  const auto logs = root_.path() / "logs";
  std::filesystem::create_directories(logs);
  reg::RegKey key;
  ASSERT_EQ(
      reg::CreateKey(reg::RegKey::LocalMachine(), "SOFTWARE\\Quarrix\\Stellan\\Base\\Path", &key),
      0u);
  // The log directory and level are set before the first export is called, so a missing log cannot
  // be blamed on missing settings.
  ASSERT_EQ(reg::SetString(key, "LOG", logs.string()), 0u);
  ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(),
                           "SOFTWARE\\Quarrix\\Stellan\\Base\\TapeEngine\\DEBUG", &key),
            0u);
  ASSERT_EQ(reg::SetDword(key, "LEVEL", 2), 0u);

  ASSERT_TRUE(RDCLoadRemoteDevicePort());
  // The load succeeded with tracing configured, yet no file may exist because the level has not
  // been read.
  EXPECT_FALSE(std::filesystem::exists(logs / "PORTLINK.LOG"));
  ASSERT_TRUE(RDCRegisterProcessWithDriver()) << GetLastError();
  // The service is already running, so this load fails on purpose to leave a line with error 1056
  // in the log.
  EXPECT_FALSE(RDCLoadRemoteDevicePort());
  const std::string log = ReadFile(logs / "PORTLINK.LOG");
  EXPECT_NE(log.find("Process registered with driver"), std::string::npos) << log;
  EXPECT_NE(log.find("RDCLoadRemoteDevicePort: Failed to start the driver 1056"), std::string::npos)
      << log;
  // This fixture has no TearDown, so the test withdraws its own registration.
  EXPECT_TRUE(RDCUnRegisterProcessWithDriver());
}

}  // namespace
}  // namespace tessera
