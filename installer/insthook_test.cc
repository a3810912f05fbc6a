/*
 * Tests the exported installer functions from the outside, through return codes, session
 * properties, registry records and status datagrams. Helpers write a host product, settings or
 * option records into a scoped machine root, a Session wrapper supplies the handle, and the test
 * then calls an action and reads back what it left. Table-driven tests make a new machine root for
 * each case, so that one case's records do not reach the next. Checks that need a user without
 * rights run in a forked child and report through its exit code.
 */
#include "installer/insthook.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "outside/instkit/host_keys.h"
#include "outside/instkit/remote_mailslot.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "testing/machine_root.h"

namespace tessera {
namespace {

using reg::RegKey;

// The expected texts are written out here instead of being loaded from the string table, so a
// changed table entry makes a test fail. The double spaces count.
constexpr char kAdminText[] = "User Must Have Administrator Privileges in order to Continue";
constexpr char kHostMissingText[] =
    "Stellan for Windows was not found.  Please install Stellan first and then run Stellan "
    "Halvard Setup again.";

// The defaults describe a host that AllowInstall accepts: an allowed type, 0x031B in the upper
// half of the version, and the server component present. `home` is where the configuration library
// is looked for.
struct HostProduct {
  DWORD type = 25;
  DWORD version = 0x031B0700;
  DWORD server = 1;
  std::string home = TESSERA_LIB_DIR;
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void WriteHost(const HostProduct& host) {
  RegKey key;
  ASSERT_EQ(0u, reg::CreateKey(RegKey::LocalMachine(), instkit::kProductKey, &key));
  ASSERT_EQ(0u, reg::SetString(key, "HomeDir", host.home));
  ASSERT_EQ(0u, reg::SetDword(key, "ProductType", host.type));
  ASSERT_EQ(0u, reg::SetDword(key, "Version", host.version));
  ASSERT_EQ(0u, reg::SetDword(key, "ServerInstalled", host.server));
}

// Settings may change between two actions of one test: the next action that calls SetUpSettings
// works with the new value.
void WriteSetting(const char* name, DWORD value) {
  RegKey key;
  ASSERT_EQ(0u, reg::CreateKey(RegKey::LocalMachine(), instkit::kSetupKey, &key));
  ASSERT_EQ(0u, reg::SetDword(key, name, value));
}

void WriteSetting(const char* name, const std::string& value) {
  RegKey key;
  ASSERT_EQ(0u, reg::CreateKey(RegKey::LocalMachine(), instkit::kSetupKey, &key));
  ASSERT_EQ(0u, reg::SetString(key, name, value));
}

// Makes an option count as installed by creating its key beneath kOptionsKey, for the removal
// check and for AllowInstallation alike.
void InstallOption(const std::string& product_key) {
  RegKey key;
  ASSERT_EQ(0u, reg::CreateKey(RegKey::LocalMachine(),
                               std::string(instkit::kOptionsKey) + "\\" + product_key, &key));
  ASSERT_EQ(0u, reg::SetDword(key, "ProductCode", 7));
}

// Looks only for the key. Any failure to open it reads as not recorded.
bool OptionRecorded(const std::string& product_key) {
  RegKey key;
  return reg::OpenKey(RegKey::LocalMachine(),
                      std::string(instkit::kOptionsKey) + "\\" + product_key, &key) == 0;
}

// Owns one installer session for its scope. It is opened quiet, so message boxes raised by the
// actions print nothing during the tests.
class Session {
 public:
  Session() : handle_(InstallerSessionOpen()) { InstallerSessionSetQuiet(handle_, 1); }
  ~Session() { InstallerSessionClose(handle_); }
  MSIHANDLE handle() const { return handle_; }
  // Expects the value to fit in 511 characters; a longer one gives ERROR_MORE_DATA and fails the
  // test. An unset property returns "" with success.
  std::string Get(const char* name) const {
    char value[512] = {};
    std::uint32_t size = sizeof value;
    EXPECT_EQ(0u, MsiGetPropertyA(handle_, name, value, &size));
    return value;
  }
  // A null value removes the property, which the PATCH cases use for "no patch".
  void Set(const char* name, const char* value) { MsiSetPropertyA(handle_, name, value); }

 private:
  MSIHANDLE handle_;
};

class InsthookTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with its own machine root.
  testing::ScopedMachineRoot machine_;
};

// Runs `body` in a child that has given up root (uid and gid of "nobody", or
// of `group` when named); returns the child's exit code.
template <typename Body>
int AsUnprivileged(Body body, const char* group = nullptr) {
  // The rights are dropped in a child because a process that has given up root this way cannot
  // take it back, and later tests still need it.
  pid_t pid = ::fork();
  if (pid == 0) {
    passwd* nobody = ::getpwnam("nobody");
    gid_t gid = nobody ? nobody->pw_gid : 65534;
    if (group != nullptr) {
      if (::group* g = ::getgrnam(group)) gid = g->gr_gid;
    }
    // The order is fixed: groups first, then gid, then uid, since after setuid the process may no
    // longer change its groups. Exit code 100 marks a failed drop. _exit skips destructors, so the
    // child does not tear down the parent's machine root.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
        ::setuid(nobody ? nobody->pw_uid : 65534) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit normally, for example one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(InsthookTest, WithoutAdministratorRightsEveryCheckRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  WriteHost({});
  int code = AsUnprivileged([] {
    struct Check {
      std::uint32_t (*action)(MSIHANDLE);
      std::uint32_t expected;
    };
    const Check checks[] = {{AllowInstall, 4097}, {AllowModify, 1602}, {AllowUninstall, 1602}};
    // Expectations that fail in the child would not reach the parent's test result, so failures
    // travel as bits in the exit code: 1 for a wrong return code, 2 for a wrong ERRORMSG, 3 when
    // both occurred.
    int failures = 0;
    for (const Check& check : checks) {
      Session session;
      if (check.action(session.handle()) != check.expected) failures |= 1;
      if (session.Get("ERRORMSG") != kAdminText) failures |= 2;
    }
    return failures;
  });
  EXPECT_EQ(0, code);
}

TEST_F(InsthookTest, MembersOfTheAdministratorsGroupAdminister) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  if (::getgrnam("nogroup") == nullptr) GTEST_SKIP() << "no group nogroup";
  WriteHost({});
  // Names the group whose members count as administrators, so the child needs no root rights to
  // pass.
  WriteSetting("AdministratorsGroup", std::string("nogroup"));
  // The group's members read the machine's store, as the package sets it up.
  gid_t gid = ::getgrnam("nogroup")->gr_gid;
  // The child must be able to read and write the store through its group. Directories also need
  // the execute bit to be entered, hence group_all for them and only read and write for files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.path())) {
    ASSERT_EQ(0, ::chown(entry.path().c_str(), 0, gid));
    std::filesystem::permissions(entry.path(),
                                 entry.is_directory() ? std::filesystem::perms::group_all
                                                      : std::filesystem::perms::group_read |
                                                            std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
  }
  // The recursive iterator yields what lies beneath the root but not the root itself, so the root
  // is handled separately.
  ASSERT_EQ(0, ::chown(machine_.path().c_str(), 0, gid));
  std::filesystem::permissions(machine_.path(), std::filesystem::perms::group_all,
                               std::filesystem::perm_options::add);
  int code = AsUnprivileged(
      [] {
        Session session;
        return static_cast<int>(AllowModify(session.handle()));
      },
      "nogroup");
  // An exit status keeps only the low 8 bits: a refusal with 1602 would arrive as 66 and a failure
  // with 4115 as 19, so neither can pass for 0.
  EXPECT_EQ(0, code);
}

// Each refused case with a host breaks just one condition. 0x031B0000 and 0x031AFFFF lie on either
// side of the lowest release, and 0x04000000 shows that later releases pass. The accepted cases
// need a test user with administrator rights, or the result would be 4097.
TEST_F(InsthookTest, HostProductCheck) {
  struct Case {
    const char* name;
    bool present;
    HostProduct host;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"type 25 at the lowest release", true, {25, 0x031B0000, 1, TESSERA_LIB_DIR}, 0},
      {"type 24", true, {24, 0x031B0700, 1, TESSERA_LIB_DIR}, 0},
      {"type 32", true, {32, 0x04000000, 1, TESSERA_LIB_DIR}, 0},
      {"just below the lowest release", true, {25, 0x031AFFFF, 1, TESSERA_LIB_DIR}, 4099},
      {"another product type", true, {26, 0x031B0700, 1, TESSERA_LIB_DIR}, 4099},
      {"without its server component", true, {25, 0x031B0700, 0, TESSERA_LIB_DIR}, 4099},
      {"not installed at all", false, {}, 4099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedMachineRoot machine;
    if (c.present) WriteHost(c.host);
    Session session;
    EXPECT_EQ(c.expected, AllowInstall(session.handle()));
    EXPECT_EQ(c.expected == 0 ? "" : kHostMissingText, session.Get("ERRORMSG"));
    // No case sets up a service, so the message about running services must stay unset.
    EXPECT_EQ("", session.Get("SERVICEMSG"));
  }
}

TEST_F(InsthookTest, DependentOptionsBlockRemovalInEveryCombination) {
  // These three arrays run in parallel and follow the order of the action's own table, because the
  // expected message lists the names in that order.
  const char* keys[] = {"Pyrelle", "Quenby", "Varrow"};
  const char* properties[] = {"PYRINSTALLED", "QNBINSTALLED", "VRWINSTALLED"};
  const char* names[] = {"Pyrelle Option", "Quenby Option", "Varrow Option"};
  // Each bit of the mask installs one option. Mask 5 is binary 101: Pyrelle and Varrow are
  // installed, the list reads "Pyrelle Option, Varrow Option", and QNBINSTALLED must stay empty.
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE("options installed: " + std::to_string(mask));
    testing::ScopedMachineRoot machine;
    std::string list;
    for (int i = 0; i < 3; ++i) {
      if (!(mask & (1 << i))) continue;
      InstallOption(keys[i]);
      list += (list.empty() ? "" : ", ") + std::string(names[i]);
    }
    Session session;
    EXPECT_EQ(mask == 0 ? 0u : 4115u, AllowUninstall(session.handle()));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((mask & (1 << i)) ? "TRUE" : "", session.Get(properties[i])) << properties[i];
    }
    EXPECT_EQ(mask == 0 ? ""
                        : "The following option(s) require Halvard in order to work properly.  "
                          "Please uninstall those options prior to uninstall Halvard.  (" +
                              list + ")",
              session.Get("ERRORMSG"));
  }
}

// Only the maintenance run without a patch leaves the option unrecorded, and that still counts as
// success: all three cases return 0.
TEST_F(InsthookTest, PostInstallRecordsTheOptionUnlessAMaintenanceRunWithoutPatch) {
  struct Case {
    const char* name;
    bool maintenance;
    const char* patch;
    bool recorded;
  };
  const Case cases[] = {
      {"first installation", false, nullptr, true},
      {"maintenance run without a patch", true, nullptr, false},
      {"maintenance run with a patch", true, "fix-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedMachineRoot machine;
    WriteHost({});
    Session session;
    if (c.maintenance) InstallerSessionSetMode(session.handle(), MSIRUNMODE_MAINTENANCE, 1);
    session.Set("PATCH", c.patch);
    session.Set("SOURCEDIR", machine.path().c_str());
    EXPECT_EQ(0u, PostInstall(session.handle()));
    EXPECT_EQ(c.recorded, OptionRecorded("Brisane"));
  }
}

// The options' key volatile: no option record can be written beneath it.
void BlockOptionRecords() {
  RegKey key;
  ASSERT_EQ(0u, reg::CreateKey(RegKey::LocalMachine(), instkit::kOptionsKey, &key,
                               reg::KeyOptions::kVolatile));
}

TEST_F(InsthookTest, AFailedRecordIsReportedWithTheProductsText) {
  WriteHost({});
  BlockOptionRecords();
  Session session;
  EXPECT_EQ(4115u, PostInstall(session.handle()));
  // The placeholders are expected literally, since PostInstall stores this text without formatting
  // it.
  EXPECT_EQ("Failed to register %s Product Descripter. \n%2", session.Get("ERRORMSG"));
  EXPECT_FALSE(OptionRecorded("Brisane"));
}

TEST_F(InsthookTest, AMissingConfigurationLibraryIsPassedOver) {
  HostProduct host;
  // Moves the host's home away from the directory that holds the library, so both actions find
  // nothing to load there.
  host.home = machine_.path().string();  // no libpartcfg.so there
  WriteHost(host);
  Session session;
  EXPECT_EQ(0u, PostInstall(session.handle()));
  EXPECT_TRUE(OptionRecorded("Brisane"));
  // The record must go even without the library, as unregistering does not depend on the library's
  // result.
  EXPECT_EQ(0u, PreUninstall(session.handle()));
  EXPECT_FALSE(OptionRecorded("Brisane"));
}

TEST_F(InsthookTest, PreUninstallRunsTheConfigurationLibrarysRemoval) {
  WriteHost({});
  InstallOption("Brisane");
  // The driver service is created only so that its disappearance can prove that the library's
  // removal routine really ran.
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(
      platform::CreateService(manager, "vhbadrv", "driver", platform::SERVICE_ALL_ACCESS,
                              platform::SERVICE_KERNEL_DRIVER, platform::SERVICE_DEMAND_START,
                              platform::SERVICE_ERROR_NORMAL, "system32\\drivers\\vhbadrv.sys"));
  Session session;
  EXPECT_EQ(0u, PreUninstall(session.handle()));
  EXPECT_FALSE(OptionRecorded("Brisane"));
  // The driver service went with the configuration library's removal.
  EXPECT_FALSE(platform::OpenService(manager, "vhbadrv", platform::SERVICE_QUERY_STATUS));
}

// A datagram socket in the machine root that collects status reports.
class StatusListener {
 public:
  explicit StatusListener(const std::filesystem::path& path) : path_(path.string()) {
    // Non-blocking, so that Received returns once the queue is empty instead of waiting for
    // another report.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most one byte less than its size is copied, which keeps
    // sun_path terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
  }
  ~StatusListener() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // Drains the socket: each call returns the reports that arrived since the previous one, in the
  // order they were sent.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Received() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
    // Larger than the 12 bytes of a report, so an overlong packet shows up as a wrong length
    // instead of being cut to 12.
    std::uint8_t packet[64];
    for (;;) {
      ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
      if (n < 0) break;
      EXPECT_EQ(12, n);
      // Reads four bytes, lowest first: 01 02 00 00 gives 0x0201, or 513. The top byte is made
      // unsigned before the shift, so that a value of 0x80 or more does not land in the sign bit
      // of an int.
      auto word = [&](int i) {
        return static_cast<std::uint32_t>(packet[i]) | packet[i + 1] << 8 | packet[i + 2] << 16 |
               static_cast<std::uint32_t>(packet[i + 3]) << 24;
      };
      EXPECT_EQ(instkit::kStatusMagic, word(0));
      reports.emplace_back(word(4), word(8));
    }
    return reports;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(InsthookTest, StatusReportsReachTheTargetTheSettingsName) {
  using Reports = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Must be bound before the first action runs, so that there is a socket to receive its reports.
  StatusListener listener(machine_.path() / "status.sock");
  WriteSetting("RemoteStatusTarget", listener.path());
  WriteSetting("RemoteStatus", 1);
  Session session;

  // Without StatusReports the detailed report 14, 3 is left out; the same refusal below, with the
  // setting on, includes it between the other two.
  EXPECT_EQ(4099u, AllowInstall(session.handle()));  // no host product
  EXPECT_EQ((Reports{{1, 1}, {1, 3}}), listener.Received());
  WriteSetting("StatusReports", 1);
  EXPECT_EQ(4099u, AllowInstall(session.handle()));
  EXPECT_EQ((Reports{{1, 1}, {14, 3}, {1, 3}}), listener.Received());

  WriteHost({});
  EXPECT_EQ(0u, AllowInstall(session.handle()));
  EXPECT_EQ((Reports{{1, 1}}), listener.Received());
  EXPECT_EQ(0u, PostInstall(session.handle()));
  EXPECT_EQ((Reports{{4, 2}}), listener.Received());
  // Switches the sending off while the target stays set: the action still succeeds, but nothing
  // arrives.
  WriteSetting("RemoteStatus", 0);
  EXPECT_EQ(0u, PostInstall(session.handle()));
  EXPECT_TRUE(listener.Received().empty());

  WriteSetting("RemoteStatus", 1);
  {
    // The successful PostInstall calls above recorded the option under an ordinary key. That key
    // has to go before BlockOptionRecords can create it as volatile, and the record beneath it
    // goes first because the Windows registry does not delete a key that has subkeys.
    RegKey options;
    ASSERT_EQ(0u, reg::OpenKey(RegKey::LocalMachine(), instkit::kOptionsKey, &options));
    ASSERT_EQ(0u, reg::DeleteKey(options, "Brisane"));
    ASSERT_EQ(0u, reg::DeleteKey(RegKey::LocalMachine(), instkit::kOptionsKey));
  }
  BlockOptionRecords();
  EXPECT_EQ(4115u, PostInstall(session.handle()));
  // The closing 4, 2 follows even after the failure report.
  EXPECT_EQ((Reports{{16, 3}, {4, 2}}), listener.Received());
}

// This check differs from AllowInstall's. Version 0x00000700 is accepted and 0x031B0600 refused,
// so the byte holding 07 decides here, not the upper half.
TEST_F(InsthookTest, AllowInstallationChecksTheNamedMachine) {
  const std::string refused_here =
      "Stellan for Windows was not found on remote machine localhost.  Please install Stellan "
      "first and then run Stellan Halvard Setup again.";
  struct Case {
    const char* name;
    const char* machine;
    bool present;
    HostProduct host;
    bool option;
    int expected;
  };
  const Case cases[] = {
      {"release 7 of a server", "localhost", true, {25, 0x031B0700, 1, "/opt/host"}, false, 1},
      {"with the option installed", "localhost", true, {24, 0x00000700, 1, "/opt/host"}, true, 1},
      {"another release byte", "localhost", true, {25, 0x031B0600, 1, "/opt/host"}, false, 0},
      {"product type 68", "localhost", true, {68, 0x031B0700, 1, "/opt/host"}, false, 0},
      {"product type 26", "localhost", true, {26, 0x031B0700, 1, "/opt/host"}, false, 0},
      {"no host product", "localhost", false, {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedMachineRoot machine;
    if (c.present) WriteHost(c.host);
    if (c.option) InstallOption("Brisane");
    char message[INSTHOOK_MESSAGE_CAPACITY] = {};
    AllowInstallationResult result{};
    // Fills the record with a pattern so that a field the call forgets to write shows up:
    // OptionInstalled would read 0xABABABAB, neither 0 nor 1.
    std::memset(&result, 0xAB, sizeof result);
    EXPECT_EQ(c.expected,
              AllowInstallation(c.machine, nullptr, nullptr, message, nullptr, &result));
    if (c.expected == 1) {
      EXPECT_EQ(c.option ? 1u : 0u, result.OptionInstalled);
      EXPECT_STREQ(c.host.home.c_str(), result.HomeDir);
      // On success the message buffer must still be as empty as it was handed in.
      EXPECT_STREQ("", message);
    } else {
      EXPECT_EQ(refused_here, message);
    }
  }
  char message[INSTHOOK_MESSAGE_CAPACITY] = {};
  // Covers a null result pointer as well as a machine other than localhost, whose name must appear
  // in the refusal.
  EXPECT_EQ(0, AllowInstallation("backup-server-7", nullptr, nullptr, message, nullptr, nullptr));
  EXPECT_NE(nullptr, std::strstr(message, "on remote machine backup-server-7."));
}

TEST_F(InsthookTest, ProductInfoAndSilentConfiguration) {
  ProductInfoRecord info;
  // The pattern has no zero bytes, so the name compares equal only if the call writes its
  // terminator.
  std::memset(&info, 0xCD, sizeof info);
  EXPECT_EQ(1, GetProductInfo(&info));
  EXPECT_STREQ("Stellan Halvard", info.DisplayName);
  EXPECT_EQ(1u, info.First);
  EXPECT_EQ(0u, info.Second);

  char path[INSTHOOK_PATH_CAPACITY] = {};
  std::string folder = machine_.path().string() + "/";
  // The trailing "/" asks for the default file name, which is appended in this same buffer; that
  // is why it has the full path capacity.
  std::strcpy(path, folder.c_str());
  EXPECT_EQ(1, CreateSilentConfigIni(nullptr, nullptr, nullptr, nullptr, path));
  EXPECT_EQ(folder + "tessera-silent.ini", path);
  EXPECT_TRUE(std::filesystem::file_size(path) > 0);

  // A file already there is left alone.
  std::filesystem::path mine = machine_.path() / "mine";
  std::filesystem::create_directory(mine);
  { std::ofstream(mine / "tessera-silent.ini") << "own"; }
  std::strcpy(path, (mine.string() + "/").c_str());
  EXPECT_EQ(0, CreateSilentConfigIni(nullptr, nullptr, nullptr, nullptr, path));
  // Still the 3 bytes of "own", so the refused call did not overwrite the file.
  EXPECT_EQ(3u, std::filesystem::file_size(mine / "tessera-silent.ini"));
}

}  // namespace
}  // namespace tessera
