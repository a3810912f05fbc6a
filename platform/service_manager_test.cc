// The service control manager with the real driver daemon as its service.

#include "platform/service_manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process_start_time.h"
#include "platform/registry.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;

// Windows matches service names without regard to case, so the tests also reach this service as
// "VHBADRV" and "VhbaDrv".
constexpr std::string_view kName = "vhbadrv";
// The unescaped path is \\.\RemoteDevDir\RemoteDeviceObject. Whether it opens is how the tests
// tell a live driver from a dead one, apart from what the manager reports.
constexpr std::string_view kControlDevice = "\\\\.\\RemoteDevDir\\RemoteDeviceObject";

class ServiceManagerTest : public ::testing::Test {
 protected:
  // The image written here is a small text file that leads to the daemon's binary, not the binary
  // itself. The fatal assertion keeps a test body from running without a manager handle.
  void SetUp() override {
    WriteImage("vhbadrv.sys", tessera::testing::BinPath("vhbadrv"));
    manager_ = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_.valid()) << GetLastError();
  }

  // No daemon outlives its test. Only the daemon the record names: a record
  // left by one that ended may name a pid another test's process has now.
  void TearDown() override {
    std::ifstream pid_file(RunDir() / "services" / "vhbadrv.pid");
    pid_t pid = 0;
    std::uint64_t start = 0;
    if (pid_file >> pid >> start && pid > 0 && ProcessStartTime(pid) == start) {
      ::kill(pid, SIGKILL);
    }
  }

  // Writes a comment line and then the program's path. The temporary stream closes at the end of
  // the statement, so the file is complete on return.
  void WriteImage(const std::string& file, const std::string& program) {
    std::ofstream(DriversDir() / file) << "# the driver daemon\n" << program << "\n";
  }

  // Returns whatever CreateService gives, valid or not, so that tests can also use it to provoke a
  // refusal. An empty `image` stands for the driver file that SetUp wrote; other values go to the
  // manager as they are.
  ScHandle Install(std::string_view image = "") {
    std::string path =
        image.empty() ? SystemDir().string() + "\\drivers\\vhbadrv.sys" : std::string(image);
    return CreateService(manager_, kName, "RemoteDevicePort", SERVICE_ALL_ACCESS,
                         SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path);
  }

  // A failed query is recorded as a test failure but does not end the test. The zeroed struct
  // means that a query which wrote nothing yields 0 and not a random state.
  DWORD State(const ScHandle& service) {
    ServiceStatus status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
    return status.dwCurrentState;
  }

  // The handle is a temporary that is gone when the function returns, so probing does not keep the
  // device open.
  static bool DriverAnswers() { return CreateFile(kControlDevice).valid(); }

  // Every error counts as absent, not just a missing key.
  static bool KeyExists(std::string_view path) {
    reg::RegKey key;
    return reg::OpenKey(reg::RegKey::LocalMachine(), path, &key) == ERROR_SUCCESS;
  }

  // Declared before manager_, so the root is set up before the manager is opened and is destroyed
  // after the handle.
  tessera::testing::ScopedMachineRoot root_;
  ScHandle manager_;
};

TEST_F(ServiceManagerTest, CreateAndOpenWithTheirErrors) {
  EXPECT_FALSE(OpenService(manager_, kName, SERVICE_ALL_ACCESS).valid());
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());

  ScHandle service = Install();
  ASSERT_TRUE(service.valid()) << GetLastError();
  reg::RegKey key;
  // The key is opened in upper case though the service was created in lower case, which checks
  // that the lookup ignores case.
  ASSERT_EQ(ERROR_SUCCESS, reg::OpenKey(reg::RegKey::LocalMachine(),
                                        "SYSTEM\\CurrentControlSet\\Services\\VHBADRV", &key));
  struct Value {
    const char* name;
    DWORD expected;
  };
  for (const Value& v : {Value{"Type", 1}, Value{"Start", 2}, Value{"ErrorControl", 1}}) {
    // 99 is none of the expected values, so a read that reports success without storing anything
    // still fails the comparison.
    DWORD data = 99;
    EXPECT_EQ(ERROR_SUCCESS, reg::QueryDword(key, v.name, &data)) << v.name;
    EXPECT_EQ(v.expected, data) << v.name;
  }
  DWORD type = 0;
  DWORD size = 0;
  // With no data buffer the call reports the type and size alone; the type shows that the path is
  // stored as an expandable string.
  EXPECT_EQ(ERROR_SUCCESS, reg::QueryValue(key, "ImagePath", &type, nullptr, &size));
  EXPECT_EQ(reg::REG_EXPAND_SZ, type);
  std::string text;
  EXPECT_EQ(ERROR_SUCCESS, reg::QueryString(key, "DisplayName", &text));
  EXPECT_EQ("RemoteDevicePort", text);

  // The name is taken while the first service exists, so the same call that succeeded above is now
  // refused.
  EXPECT_FALSE(Install().valid());
  EXPECT_EQ(ERROR_SERVICE_EXISTS, GetLastError());
  EXPECT_TRUE(OpenService(manager_, "VhbaDrv", SERVICE_ALL_ACCESS).valid());
  EXPECT_EQ(SERVICE_STOPPED, State(service));
}

// Walks one service through stop, start, start, stop, stop and start again, so each request is
// tried both in the state that allows it and in the one that refuses it.
TEST_F(ServiceManagerTest, StartAndStopRunTheDaemon) {
  ScHandle service = Install();
  ServiceStatus status{};
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());

  ASSERT_TRUE(StartService(service)) << GetLastError();
  EXPECT_TRUE(DriverAnswers());
  EXPECT_EQ(SERVICE_RUNNING, State(service));
  EXPECT_FALSE(StartService(service));
  EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);
  EXPECT_EQ(SERVICE_STOPPED, State(service));
  EXPECT_FALSE(DriverAnswers());
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());

  // And again, as after a port object was created.
  ASSERT_TRUE(StartService(service)) << GetLastError();
  EXPECT_TRUE(DriverAnswers());
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
}

// The daemon's ready byte arrives before the launcher's word about its pid;
// neither may be taken for the other.
TEST_F(ServiceManagerTest, ADaemonReadyBeforeItsLauncherReportsStarts) {
  ScHandle service = Install();
  ::setenv("TESSERA_SERVICE_LAUNCH_DELAY_MS", "500", 1);
  // The result and the last error are saved before the variable is removed, so that clean-up
  // cannot disturb the error, and a failed start cannot leave the delay set for later tests.
  const bool started = StartService(service);
  const DWORD error = GetLastError();
  ::unsetenv("TESSERA_SERVICE_LAUNCH_DELAY_MS");
  ASSERT_TRUE(started) << error;
  EXPECT_TRUE(DriverAnswers());
  EXPECT_EQ(SERVICE_RUNNING, State(service));
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, nullptr));
}

// A forked child starts the service and exits; the parent then checks that the daemon is still
// there and can be stopped through a handle opened before the fork.
TEST_F(ServiceManagerTest, TheDaemonOutlivesTheProcessThatStartedIt) {
  ScHandle service = Install();
  pid_t child = ::fork();
  if (child == 0) {
    ScHandle manager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    // The child opens handles of its own and asks for the start right alone, which is enough for
    // StartService.
    ScHandle own = OpenService(manager, kName, SERVICE_START);
    ::_exit(StartService(own) ? 0 : 1);
  }
  int status = 0;
  // Reaping the child first makes sure the starter is really gone before the daemon is probed.
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(DriverAnswers());
  EXPECT_EQ(SERVICE_RUNNING, State(service));
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, nullptr));
}

TEST_F(ServiceManagerTest, ADaemonThatDiedIsStopped) {
  ScHandle service = Install();
  ASSERT_TRUE(StartService(service)) << GetLastError();
  pid_t pid = 0;
  std::ifstream(RunDir() / "services" / "vhbadrv.pid") >> pid;
  // Guards the kill below: a pid of 0 would send SIGKILL to the test's own process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // The death may take a moment to show, so the state is polled every 5 ms for up to 20 seconds.
  // The check after the loop turns an expired deadline into a failure.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (State(service) != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(SERVICE_STOPPED, State(service));
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, nullptr));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
  // A daemon that died must not block the next start, so the same handle is used to run it again.
  ASSERT_TRUE(StartService(service)) << GetLastError();
  EXPECT_TRUE(DriverAnswers());
}

TEST_F(ServiceManagerTest, DeletingARunningServiceWaitsForItsStop) {
  ScHandle service = Install();
  // The subkey gives the service key a child, so the deletion has to remove a whole tree and not
  // just a single key.
  reg::RegKey parameters;
  ASSERT_EQ(
      ERROR_SUCCESS,
      reg::CreateKey(reg::RegKey::LocalMachine(),
                     "SYSTEM\\CurrentControlSet\\Services\\vhbadrv\\Parameters", &parameters));
  // Closed before the deletion so that the test itself holds no handle inside the tree.
  parameters.Close();
  ASSERT_TRUE(StartService(service)) << GetLastError();

  // Deleting a running service only marks it: the key stays, the driver goes on answering, and
  // both a second delete and a new install under the name are refused.
  ASSERT_TRUE(DeleteService(service)) << GetLastError();
  EXPECT_TRUE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\vhbadrv"));
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, GetLastError());
  EXPECT_FALSE(Install().valid());
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, GetLastError());
  EXPECT_TRUE(DriverAnswers());

  // The stop completes the pending deletion, after which the key is gone and the name is unknown.
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, nullptr)) << GetLastError();
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\vhbadrv"));
  EXPECT_FALSE(OpenService(manager_, kName, SERVICE_ALL_ACCESS).valid());
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  // The driver image is not the manager's to remove.
  EXPECT_TRUE(fs::exists(DriversDir() / "vhbadrv.sys"));
  // The name is free again even though the old handle is still in scope.
  EXPECT_TRUE(Install().valid());
}

TEST_F(ServiceManagerTest, DeletingAStoppedServiceRemovesItAtOnce) {
  ScHandle service = Install();
  reg::RegKey parameters;
  ASSERT_EQ(
      ERROR_SUCCESS,
      reg::CreateKey(reg::RegKey::LocalMachine(),
                     "SYSTEM\\CurrentControlSet\\Services\\vhbadrv\\Parameters", &parameters));
  parameters.Close();
  // With no daemon to wait for, the key and its subkey go within this call. The handle remains,
  // but starting through it reports that the service does not exist.
  ASSERT_TRUE(DeleteService(service)) << GetLastError();
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\vhbadrv"));
  EXPECT_FALSE(StartService(service));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
}

TEST_F(ServiceManagerTest, StartFailsClearlyWhenTheImageDoesNotLeadToAProgram) {
  // Holds only a comment and a blank line, so it exists but gives no program to run.
  std::ofstream(DriversDir() / "empty.sys") << "# nothing\n\n";
  WriteImage("missing.sys", (root_.path() / "no-such-program").string());
  WriteImage("quits.sys", "/bin/false");
  struct Case {
    const char* name;
    std::string image_path;
    DWORD error;
  };
  // Each row fails at a different point between path and running program. In the second, the first
  // ".." leads from drivers back to system32 and the next one leaves it. /etc/passwd normally
  // exists on the host, yet must be reported as not found. The last row does launch a program,
  // which exits without becoming ready.
  const std::vector<Case> cases = {
      {"no image file", "\\drivers\\absent.sys", ERROR_FILE_NOT_FOUND},
      {"outside system32", "\\drivers\\..\\..\\registry.db", ERROR_PATH_NOT_FOUND},
      {"outside the machine", "/etc/passwd", ERROR_FILE_NOT_FOUND},
      {"names no program", "\\drivers\\empty.sys", ERROR_BAD_FORMAT},
      {"program missing", "\\drivers\\missing.sys", ERROR_FILE_NOT_FOUND},
      {"program quits at once", "System32\\drivers\\quits.sys", ERROR_PROCESS_ABORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creation succeeds even for a bad path, since the image is only judged at start. The service
    // must be deleted at the end of each round, because every row installs under the same name.
    ScHandle service = Install(c.image_path);
    ASSERT_TRUE(service.valid()) << GetLastError();
    EXPECT_FALSE(StartService(service));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(SERVICE_STOPPED, State(service));
    ASSERT_TRUE(DeleteService(service));
  }
}

TEST_F(ServiceManagerTest, HandlesNeedTheirRights) {
  ScHandle created = Install();
  // The service exists and can be opened, so the refusals that follow come from the rights of this
  // handle.
  ScHandle query_only = OpenService(manager_, kName, SERVICE_QUERY_STATUS);
  ASSERT_TRUE(query_only.valid());
  EXPECT_FALSE(StartService(query_only));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(DeleteService(query_only));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // The same holds for the manager: a handle opened only to connect cannot create a service.
  ScHandle connect_only = OpenSCManager("", "", SC_MANAGER_CONNECT);
  EXPECT_FALSE(CreateService(connect_only, "other", "", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "\\drivers\\x.sys")
                   .valid());
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(OpenSCManager("otherhost", "", SC_MANAGER_ALL_ACCESS).valid());
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
}  // namespace tessera::platform
