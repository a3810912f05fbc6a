/*
 * Runs SaveKey and RestoreKey against a registry under a scoped machine root. The fixture builds a
 * "Source" tree with the kinds of content that matter to the format and a "Dest" tree with other
 * content; the tests save the one, restore into the other and compare text dumps. Refused files
 * are made either by altering the bytes of a good file or by encoding a tree that breaks a rule.
 * Privileges outlast a single call, so the fixture and the privilege tests reset them first. The
 * last test does without the fixture and checks how enabling a privilege depends on a writable
 * store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/machine.h"
#include "platform/privileges.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "platform/registry_test_util.h"
#include "testing/machine_root.h"

namespace tessera::reg {
namespace {

using testing::Bytes;
using testing::Dump;

// Binary mode and the iterator pair keep every byte, zeros included.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates, so that the same file name can serve one case after another.
void WriteAll(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetPrivilegesForTesting();
    ASSERT_EQ(platform::EnablePrivilege("SeBackupPrivilege"), ERROR_SUCCESS);
    ASSERT_EQ(platform::EnablePrivilege("SeRestorePrivilege"), ERROR_SUCCESS);
    ASSERT_EQ(CreateKey(RegKey::LocalMachine(), "Source", &source_), ERROR_SUCCESS);
    RegKey device, drives, runtime;
    ASSERT_EQ(CreateKey(source_, "DEVICE2", &device), ERROR_SUCCESS);
    ASSERT_EQ(CreateKey(device, "Drives", &drives), ERROR_SUCCESS);
    // The only volatile key in the tree: a save must leave it out.
    ASSERT_EQ(CreateKey(source_, "Runtime", &runtime, KeyOptions::kVolatile), ERROR_SUCCESS);
    ASSERT_EQ(SetString(source_, "", "default"), ERROR_SUCCESS);
    // The explicit length 7 takes in the terminating zero after the six characters; a plain
    // literal would stop before it.
    ASSERT_EQ(SetValue(source_, "Path", REG_EXPAND_SZ, Bytes(std::string_view("%TEMP%\0", 7))),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(device, "Type", 17), ERROR_SUCCESS);
    ASSERT_EQ(SetValue(device, "Info", REG_BINARY, Bytes(std::string(312, '\x01'))), ERROR_SUCCESS);
    // A value without data covers a data length of 0 in the file.
    ASSERT_EQ(SetValue(device, "Empty", REG_BINARY, {}), ERROR_SUCCESS);
    ASSERT_EQ(SetString(drives, "Drive0", "tape0"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(runtime, "Pid", 42), ERROR_SUCCESS);

    ASSERT_EQ(CreateKey(RegKey::LocalMachine(), "Dest", &dest_), ERROR_SUCCESS);
    RegKey old;
    // Creates both "Old" and "Deep". Neither name occurs in Source, so anything a restore fails to
    // remove shows up in the dump.
    ASSERT_EQ(CreateKey(dest_, "Old\\Deep", &old), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(dest_, "Old", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(old, "Old", 1), ERROR_SUCCESS);
  }

  std::filesystem::path File(const char* name) { return platform::TempDir() / name; }

  // Declared before the keys, so it is constructed before them and destroyed after them.
  tessera::testing::ScopedMachineRoot root_;
  RegKey source_, dest_;
};

TEST_F(RegistryFileTest, SaveAndRestoreRoundTripTheTree) {
  const auto file = File("TESSERA00000");
  ASSERT_EQ(SaveKey(source_, file), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SaveKey(source_, file), ERROR_ALREADY_EXISTS);

  ASSERT_EQ(RestoreKey(dest_, file), ERROR_SUCCESS);
  // Everything but the volatile key, and nothing of what Dest held before.
  std::string expected = Dump(source_);
  ASSERT_NE(expected.find("\\Runtime"), std::string::npos);
  // Erases from the volatile key to the end of the dump, which is right only while "Runtime" comes
  // last in it. A key sorting after it in Source would be cut from the expectation as well.
  expected.erase(expected.find("\\Runtime\n"));
  EXPECT_EQ(Dump(dest_), expected);
  EXPECT_NE(expected.find("\\DEVICE2\\Drives|Drive0|1|"), std::string::npos);
  EXPECT_NE(expected.find("\\DEVICE2|Empty|3|\n"), std::string::npos);

  // Restored keys are ordinary keys; the source is unchanged.
  RegKey drives;
  // Spelled in another case than it was saved, to show that lookup in the restored tree ignores
  // case.
  ASSERT_EQ(OpenKey(dest_, "device2\\DRIVES", &drives), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(drives, "More", 1), ERROR_SUCCESS);
  RegKey source_drives;
  ASSERT_EQ(OpenKey(source_, "DEVICE2\\Drives", &source_drives), ERROR_SUCCESS);
  DWORD v = 0;
  // The value written below Dest must not appear in Source, so the two trees share no keys.
  EXPECT_EQ(QueryDword(source_drives, "More", &v), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryFileTest, DamagedOrForeignFileIsRefusedAndDestinationKept) {
  const auto good = File("good");
  ASSERT_EQ(SaveKey(source_, good), ERROR_SUCCESS);
  const std::string bytes = ReadAll(good);
  // Keeps the cuts and offsets below meaningful; the 312 bytes of "Info" alone are enough for it.
  ASSERT_GT(bytes.size(), 100u);
  const std::string before = Dump(dest_);

  auto flipped = [&](std::size_t at) {
    std::string b = bytes;
    // XOR with 0x40 flips one bit, so the byte is sure to change: version 1 becomes 65.
    b[at] = static_cast<char>(b[at] ^ 0x40);
    return b;
  };
  // The result has a correct length and checksum, so only the checks on the tree itself can refuse
  // it.
  auto encoded = [](const internal::HiveKey& root) {
    auto b = internal::EncodeHive(root);
    return std::string(b.begin(), b.end());
  };
  internal::HiveKey twins;
  twins.subkeys.resize(2);
  twins.subkeys[0].name = "Drive";
  twins.subkeys[1].name = "DRIVE";
  internal::HiveKey twin_values;
  twin_values.values.resize(2);
  twin_values.values[0].name = "Info";
  twin_values.values[1].name = "info";
  internal::HiveKey slash;
  slash.subkeys.resize(1);
  slash.subkeys[0].name = "a\\b";
  internal::HiveKey unnamed;
  // The subkey keeps its default empty name, which only the root may have.
  unnamed.subkeys.resize(1);
  internal::HiveKey deep;
  internal::HiveKey* at = &deep;
  // The root is level 0, so 513 steps end one level past the permitted 512. The pointer stays
  // valid because each vector is resized once, before the walk goes down into it.
  for (int i = 0; i < 513; ++i) {
    at->subkeys.resize(1);
    at = &at->subkeys[0];
    at->name = "k";
  }

  struct Case {
    const char* name;
    std::string content;
  };
  // The cases fail at different checks: 24 bytes are fewer than the smallest size of 28, a cut or
  // extended file contradicts its stored length, and a flipped tree byte is caught by the
  // checksum.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", bytes.substr(0, bytes.size() - 9)},
      {"header only", bytes.substr(0, 24)},
      {"byte flipped in the tree", flipped(bytes.size() / 2)},
      {"checksum flipped", flipped(bytes.size() - 1)},
      {"magic", flipped(0)},
      {"version", flipped(8)},
      {"trailing bytes", bytes + "x"},
      {"text file", "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\x]\r\n"},
      {"two subkeys differing in case", encoded(twins)},
      {"two values differing in case", encoded(twin_values)},
      {"backslash in a key name", encoded(slash)},
      {"empty key name", encoded(unnamed)},
      {"too deep", encoded(deep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = File("bad");
    WriteAll(file, c.content);
    EXPECT_EQ(RestoreKey(dest_, file), ERROR_NOT_REGISTRY_FILE);
    // Compared after every case, so a change to Dest is reported under the case that caused it.
    EXPECT_EQ(Dump(dest_), before);
  }
  EXPECT_EQ(RestoreKey(dest_, File("missing")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Dump(dest_), before);
}

TEST_F(RegistryFileTest, FailedRestoreWriteChangesNothing) {
  const auto file = File("hive");
  ASSERT_EQ(SaveKey(source_, file), ERROR_SUCCESS);
  const std::string before = Dump(dest_);
  // With 0 writes let through and the default count of 1, just the next restore fails and the one
  // after it succeeds.
  InjectWriteFailureForTesting(0, ERROR_HANDLE_DISK_FULL);
  EXPECT_EQ(RestoreKey(dest_, file), ERROR_HANDLE_DISK_FULL);
  EXPECT_EQ(Dump(dest_), before);
  EXPECT_EQ(RestoreKey(dest_, file), ERROR_SUCCESS);
  EXPECT_NE(Dump(dest_), before);
  EXPECT_EQ(RestoreKey(RegKey(), file), ERROR_INVALID_HANDLE);
  // A missing folder on saving gives another code than a missing file on restoring.
  EXPECT_EQ(SaveKey(source_, root_.path() / "no" / "such" / "dir"), ERROR_PATH_NOT_FOUND);
}

TEST_F(RegistryFileTest, SaveAndRestoreNeedTheirPrivileges) {
  // Takes back what SetUp enabled.
  platform::ResetPrivilegesForTesting();
  const auto file = File("hive");
  EXPECT_EQ(SaveKey(source_, file), ERROR_PRIVILEGE_NOT_HELD);
  // The privilege is checked before the file is created, so a refusal leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(platform::EnablePrivilege("SeBackupPrivilege"), ERROR_SUCCESS);
  ASSERT_EQ(SaveKey(source_, file), ERROR_SUCCESS);
  // The backup privilege alone does not permit a restore.
  EXPECT_EQ(RestoreKey(dest_, file), ERROR_PRIVILEGE_NOT_HELD);
  ASSERT_EQ(platform::EnablePrivilege("SeRestorePrivilege"), ERROR_SUCCESS);
  EXPECT_EQ(RestoreKey(dest_, file), ERROR_SUCCESS);

  EXPECT_EQ(platform::EnablePrivilege("SeDebugPrivilege"), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_FALSE(platform::IsPrivilegeEnabled("SeDebugPrivilege"));
}

TEST(PrivilegesTest, RefusedWhenTheStoreCannotBeWritten) {
  // A machine root below a plain file cannot hold a store, whoever runs.
  tessera::testing::ScopedMachineRoot root;
  WriteAll(root.path() / "file", "");
  // The path leads through a plain file, so no folder can be made there, even by a user whom file
  // modes do not stop.
  setenv("TESSERA_MACHINE", (root.path() / "file" / "machine").c_str(), 1);
  platform::ResetPrivilegesForTesting();
  EXPECT_EQ(platform::EnablePrivilege("SeBackupPrivilege"), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(platform::IsPrivilegeEnabled("SeBackupPrivilege"));

  // Granted on a writable machine, whether or not the store exists yet.
  setenv("TESSERA_MACHINE", root.path().c_str(), 1);
  // Makes sure the grant below is tested with no store present.
  EXPECT_FALSE(std::filesystem::exists(platform::RegistryPath()));
  EXPECT_EQ(platform::EnablePrivilege("SeSecurityPrivilege"), ERROR_SUCCESS);
  EXPECT_TRUE(platform::IsPrivilegeEnabled("SeSecurityPrivilege"));
}

}  // namespace
}  // namespace tessera::reg
