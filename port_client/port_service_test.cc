/*
 * Installs and removes the vhbadrv service, then reads the registry back to check what was
 * written, kept or deleted. The fixture gives the tests a scoped machine root and seeds it with
 * the event log key; small helpers make keys, probe them and return raw value bytes. The removal
 * tests install first, so that there is something to delete or, for a refused name, something that
 * must survive.
 */
#include "port_client/port_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "testing/machine_root.h"

namespace tessera {
namespace {

using reg::RegKey;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\vhbadrv";
constexpr const char* kEventLog = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";
constexpr const char* kEventSource =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\vhbadrv";

// A key that cannot be opened for whatever reason counts as absent, not just one that is missing.
bool Exists(const std::string& path) {
  RegKey key;
  return reg::OpenKey(RegKey::LocalMachine(), path, &key) == ERROR_SUCCESS;
}

// A fatal assertion needs a void function and leaves only this helper; the calling test goes on
// after a failure.
void MakeKey(const std::string& path) {
  RegKey key;
  ASSERT_EQ(reg::CreateKey(RegKey::LocalMachine(), path, &key), 0u) << path;
}

// A missing key and a missing value both come back as an empty vector, with the type left
// untouched, so a comparison with non-empty expected bytes fails in either case.
std::vector<std::uint8_t> Value(const std::string& path, const std::string& name,
                                DWORD* type = nullptr) {
  RegKey key;
  if (reg::OpenKey(RegKey::LocalMachine(), path, &key) != ERROR_SUCCESS) return {};
  std::vector<std::uint8_t> data(512);
  // The size goes in as the buffer's capacity and comes out as the value's length, to which the
  // vector is then cut.
  DWORD size = static_cast<DWORD>(data.size());
  DWORD t = 0;
  if (reg::QueryValue(key, name, &t, data.data(), &size) != ERROR_SUCCESS) return {};
  if (type != nullptr) *type = t;
  data.resize(size);
  return data;
}

std::vector<std::uint8_t> Dword(DWORD value) {
  std::vector<std::uint8_t> v(4);
  std::memcpy(v.data(), &value, 4);
  return v;
}

// Registry strings are compared with their terminator, so "RemoteDevicePort" becomes 17 bytes.
std::vector<std::uint8_t> Text(const std::string& text) {
  std::vector<std::uint8_t> v(text.begin(), text.end());
  v.push_back(0);
  return v;
}

class PortServiceTest : public ::testing::Test {
 protected:
  // The event log key is there on every Windows machine.
  void SetUp() override { MakeKey(kEventLog); }

  // Built before SetUp runs, so the seeded key lands in this root.
  testing::ScopedMachineRoot root_;
};

TEST_F(PortServiceTest, InstallWritesTheServiceAndItsEntries) {
  EXPECT_FALSE(IsRemoteDevicePortInstalled());
  ASSERT_TRUE(InstallRemoteDevicePortDriver()) << GetLastError();
  EXPECT_TRUE(IsRemoteDevicePortInstalled());

  DWORD type = 0;
  // These are the Win32 codes for a kernel driver (1), automatic start (2) and normal error
  // control (1).
  EXPECT_EQ(Value(kServiceKey, "Type"), Dword(1));
  EXPECT_EQ(Value(kServiceKey, "Start"), Dword(2));
  EXPECT_EQ(Value(kServiceKey, "ErrorControl"), Dword(1));
  EXPECT_EQ(Value(kServiceKey, "DisplayName"), Text("RemoteDevicePort"));
  const std::vector<std::uint8_t> image = Value(kServiceKey, "ImagePath");
  // Going through c_str() ends the text at its first zero, so the stored terminator does not
  // disturb the comparison.
  EXPECT_EQ(std::string(image.begin(), image.end()).c_str(),
            platform::SystemDir().lexically_normal().string() + "\\drivers\\vhbadrv.sys");

  EXPECT_EQ(Value(std::string(kServiceKey) + "\\Parameters", "NumberOfRemoteDevicePorts", &type),
            Dword(0));
  EXPECT_EQ(type, reg::REG_DWORD);
  // The variable stays unexpanded in the stored text, which is why the type must be the expandable
  // string.
  EXPECT_EQ(Value(kEventSource, "EventMessageFile", &type),
            Text("%SystemRoot%\\System32\\drivers\\vhbadrv.sys"));
  EXPECT_EQ(type, reg::REG_EXPAND_SZ);
  EXPECT_EQ(Value(kEventSource, "TypesSupported"), Dword(7));
}

TEST_F(PortServiceTest, InstallOverAnExistingServiceWritesNothing) {
  ASSERT_TRUE(InstallRemoteDevicePortDriver());
  {
    RegKey parameters;
    ASSERT_EQ(reg::OpenKey(RegKey::LocalMachine(), std::string(kServiceKey) + "\\Parameters",
                           &parameters),
              0u);
    // The first install wrote 0, so a second install that rewrote the value would show up as a
    // lost 3.
    ASSERT_EQ(reg::SetDword(parameters, "NumberOfRemoteDevicePorts", 3), 0u);
    RegKey event_log;
    ASSERT_EQ(reg::OpenKey(RegKey::LocalMachine(), kEventLog, &event_log), 0u);
    // With the event source gone, a second install that wrote its entries again would bring it
    // back.
    ASSERT_EQ(reg::DeleteKey(event_log, "vhbadrv"), 0u);
  }
  EXPECT_TRUE(InstallRemoteDevicePortDriver());
  EXPECT_EQ(Value(std::string(kServiceKey) + "\\Parameters", "NumberOfRemoteDevicePorts"),
            Dword(3));
  EXPECT_FALSE(Exists(kEventSource));
}

TEST_F(PortServiceTest, RemovalDeletesKeysAndService) {
  struct Case {
    const char* what;
    bool service;
    bool event_source;
    int result;
  };
  // Without the service removal reports 0, yet the checks below still expect the event source key
  // to be gone.
  for (Case c : {Case{"installed", true, true, 1}, Case{"event log key gone", true, false, 1},
                 Case{"service missing", false, true, 0}}) {
    SCOPED_TRACE(c.what);
    // Each case has a root of its own, so the event log key from SetUp must be made again.
    testing::ScopedMachineRoot root;
    MakeKey(kEventLog);
    // Keys with subkeys of their own, as the driver may leave them. (A
    // service key alone already counts as a service.)
    if (c.service) {
      ASSERT_TRUE(InstallRemoteDevicePortDriver());
      MakeKey(std::string(kServiceKey) + "\\Parameters\\Port0");
    }
    if (c.event_source) MakeKey(std::string(kEventSource) + "\\Sub");
    // Put in place to show that removal leaves the image on disk.
    std::ofstream(platform::DriversDir() / "vhbadrv.sys") << "image\n";

    EXPECT_EQ(RemoveRemoteDevicePortDriver("vhbadrv", "\\drivers\\vhbadrv.sys", "RemoteDevicePort"),
              c.result);
    EXPECT_FALSE(Exists(kEventSource));
    EXPECT_FALSE(Exists(std::string(kServiceKey) + "\\Parameters"));
    EXPECT_TRUE(Exists(kEventLog));
    EXPECT_FALSE(IsRemoteDevicePortInstalled());
    EXPECT_TRUE(std::filesystem::exists(platform::DriversDir() / "vhbadrv.sys"));
  }
}

// The name becomes part of the deleted key paths, so names that would reach
// other keys are refused before anything is deleted.
TEST_F(PortServiceTest, RemovalRefusesNamesThatReachOtherKeys) {
  ASSERT_TRUE(InstallRemoteDevicePortDriver());
  MakeKey(std::string(kEventLog) + "\\Other");
  // Joined to the services path, "EventLog\System" is the shared event log key itself, while an
  // empty name adds nothing and leaves the parent key as the target.
  for (const char* name : {"", "..\\System", "vhbadrv\\..", "EventLog\\System"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RemoveRemoteDevicePortDriver(name, "", ""), 0);
    EXPECT_TRUE(Exists(std::string(kEventLog) + "\\Other"));
    EXPECT_TRUE(Exists(kEventSource));
    EXPECT_TRUE(IsRemoteDevicePortInstalled());
  }
}

}  // namespace
}  // namespace tessera
