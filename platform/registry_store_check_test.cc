// A damaged, emptied or unreadable store is an error and is never written;
// the last good copy is kept and put back.
#include "platform/registry_store_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/registry_last_good.h"
#include "platform/registry_test_util.h"
#include "testing/machine_root.h"

namespace tessera::reg {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing store compares equal to
// itself before and after.
std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening with in and out together neither truncates nor creates the file, so the bytes around the
// range stay. For example, offset 4096 and length 2 * 4096 replace bytes 4096 to 12287.
void Overwrite(const fs::path& file, std::size_t offset, std::size_t length, char byte) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  const std::string garbage(length, byte);
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// Gives 0 when the file cannot be examined, so a missing file fails a comparison with 0600 or
// 0700.
unsigned Mode(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs `body` on a thread of its own, so that its connection is closed (and
// the log checkpointed into the store) when it returns, as at the end of a
// process.
void OnOwnConnection(const std::function<void()>& body) { std::thread(body).join(); }

// A store of a few dozen keys, spread over several pages.
void FillStore(DWORD generation = 1) {
  // The writing connection is closed before FillStore returns, so tests that edit raw bytes find
  // the data in the store and not just in its log. A failed ASSERT leaves only this lambda; the
  // calling test goes on.
  OnOwnConnection([generation] {
    for (int device = 0; device < 40; ++device) {
      RegKey key;
      ASSERT_EQ(CreateKey(RegKey::LocalMachine(),
                          "SOFTWARE\\Engine\\DEVICE" + std::to_string(device), &key),
                ERROR_SUCCESS);
      // The letter repeats after 26 devices: DEVICE0 and DEVICE26 both hold 200 times 'a'.
      // FlipAValueBit searches for such a run, so a change of length or letters here must be made
      // there too.
      ASSERT_EQ(SetString(key, "Info", std::string(200, static_cast<char>('a' + device % 26))),
                ERROR_SUCCESS);
      ASSERT_EQ(SetDword(key, "Generation", generation), ERROR_SUCCESS);
    }
  });
}

// Packs value and error into one number: ERROR_ACCESS_DENIED (5) comes back as 1000005, so a
// failed comparison with generation 1 or 2 shows the cause. It uses the calling thread's own
// connection, which matters in the restore tests.
DWORD ReadGeneration() {
  RegKey key;
  DWORD value = 0;
  DWORD error = OpenKey(RegKey::LocalMachine(), "SOFTWARE\\Engine\\DEVICE7", &key);
  if (error == ERROR_SUCCESS) error = QueryDword(key, "Generation", &value);
  return error == ERROR_SUCCESS ? value : 1000000 + error;
}

// One way to spoil a store. `name` becomes the last part of the test's name, so it may hold only
// letters, digits and underscores; `apply` runs after FillStore's thread has ended.
struct Damage {
  const char* name;
  std::function<void(const fs::path& store)> apply;
};

class DamagedStoreTest : public ::testing::TestWithParam<Damage> {
 protected:
  // GoogleTest builds a new fixture for each case, so each kind of damage starts with its own
  // machine root.
  tessera::testing::ScopedMachineRoot root_;
};

// Reading, writing, starting a transaction and keeping a copy must all give the same error, and
// afterwards the file must hold the bytes it had right after the damage.
TEST_P(DamagedStoreTest, IsAnErrorNamingTheFileAndIsNeverWritten) {
  const fs::path store = platform::RegistryPath();
  FillStore();
  GetParam().apply(store);
  // Recorded apart from the bytes, because Bytes gives the same empty string for a missing file
  // and for one of length 0. Without it, a store newly created empty in the LogWithoutStore case
  // would go unnoticed.
  const bool existed = fs::exists(store);
  const std::string before = Bytes(store);

  // A new thread brings a new connection, and the store is checked when a connection is opened.
  OnOwnConnection([&] {
    EXPECT_EQ(CheckRegistryStore(), ERROR_REGISTRY_CORRUPT);
    RegKey key;
    EXPECT_EQ(OpenKey(RegKey::LocalMachine(), "SOFTWARE\\Engine", &key), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(CreateKey(RegKey::LocalMachine(), "SOFTWARE\\New", &key), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(SetDword(RegKey::LocalMachine(), "Written", 1), ERROR_REGISTRY_CORRUPT);
    Transaction transaction;
    EXPECT_EQ(transaction.status(), ERROR_REGISTRY_CORRUPT);
    // Keeping a copy must fail as well, or damaged data could take the place of the last good
    // copy.
    EXPECT_EQ(KeepLastGoodCopy(), ERROR_REGISTRY_CORRUPT);
  });
  EXPECT_EQ(RegistryStoreProblem(ERROR_REGISTRY_CORRUPT),
            "the registry store " + store.string() + " is damaged (error 1015)");
  EXPECT_EQ(fs::exists(store), existed);
  EXPECT_EQ(Bytes(store), before) << "the damaged store was written";
  EXPECT_FALSE(fs::exists(LastGoodCopyPath()));
  // The direct inspection must agree with the registry calls and give at least one problem in
  // words.
  const StoreInspection inspection = InspectStoreFile(store);
  EXPECT_EQ(inspection.result, ERROR_REGISTRY_CORRUPT);
  EXPECT_FALSE(inspection.problems.empty());
}

// Runs `sql` on the store as a program other than the registry would.
void RawSql(const fs::path& store, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  // This connection lacks the registry's seal function, so `sql` must not fire a sealing trigger.
  // Changing the seal table or dropping a trigger works; updating a row of vals does not.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// One bit of the first value's data ("Info" of DEVICE0, 200 times 'a').
void FlipAValueBit(const fs::path& store) {
  const std::string bytes = Bytes(store);
  // Index 100 lies in the middle of the 200 letters, so only the value's content changes: 0x61 ^
  // 0x04 = 0x65 turns one 'a' into 'e'. Lengths and page structure stay as they were.
  const std::size_t at = bytes.find(std::string(200, 'a'));
  ASSERT_NE(at, std::string::npos);
  Overwrite(store, at + 100, 1, static_cast<char>('a' ^ 0x04));
}

// The cases after the first three strike the file itself: bytes 4096 to 12287, the 100 bytes of
// SQLite's header, the length (cut to 0 or to 8192 bytes), and a log that has lost its store.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedStoreTest,
    ::testing::Values(
        // SQLite's own checks find nothing wrong with these three.
        Damage{"ValueBitFlipped", FlipAValueBit},
        Damage{"SealChangedByHand",
               [](const fs::path& s) { RawSql(s, "UPDATE seal SET sum = sum + 1"); }},
        Damage{"TriggerDroppedByHand",
               [](const fs::path& s) { RawSql(s, "DROP TRIGGER vals_sealed_update"); }},
        Damage{"PagesOverwritten", [](const fs::path& s) { Overwrite(s, 4096, 2 * 4096, 'Z'); }},
        Damage{"HeaderOverwritten", [](const fs::path& s) { Overwrite(s, 0, 100, 'Z'); }},
        Damage{"Emptied", [](const fs::path& s) { fs::resize_file(s, 0); }},
        Damage{"CutShort", [](const fs::path& s) { fs::resize_file(s, 2 * 4096); }},
        Damage{"LogWithoutStore",
               [](const fs::path& s) {
                 fs::rename(s, s.string() + ".gone");
                 // The letters form no valid log, but they make it one that holds data. That alone
                 // must keep the registry from treating the machine as fresh and creating a new
                 // store.
                 std::ofstream(s.string() + "-wal") << std::string(4096, 'L');
               }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

// A flipped bit inside a row passes SQLite's checks; only the seal finds it.
TEST(RegistrySealTest, FindsWhatSQLitesChecksDoNot) {
  tessera::testing::ScopedMachineRoot root;
  FillStore();
  const fs::path store = platform::RegistryPath();
  FlipAValueBit(store);
  // The control for this test: SQLite must be content with the file, otherwise the corrupt result
  // below would not show that the seal found the flipped bit.
  EXPECT_EQ(testing::SqliteIntegrityCheck(store), "ok");
  const StoreInspection inspection = InspectStoreFile(store);
  EXPECT_EQ(inspection.result, ERROR_REGISTRY_CORRUPT);
  ASSERT_EQ(inspection.problems.size(), 1u);
  EXPECT_NE(inspection.problems[0].find("do not match its seal"), std::string::npos);
}

// A program without the registry's seal function cannot change a row, so it
// cannot leave the store unsealed.
TEST(RegistrySealTest, AWriteFromOutsideTheRegistryIsRefused) {
  tessera::testing::ScopedMachineRoot root;
  FillStore();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::RegistryPath().c_str(), &db), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "UPDATE vals SET data = x'00' WHERE name = 'Generation'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Checks the cause as well as the failure: a locked file or a misspelled column would also be
  // refused, but without naming the seal function.
  EXPECT_NE(std::string(sqlite3_errmsg(db)).find("tessera_seal"), std::string::npos);
  sqlite3_close(db);
  // The refused update must leave rows and seal in agreement.
  EXPECT_EQ(InspectStoreFile(platform::RegistryPath()).result, ERROR_SUCCESS);
}

// A store from before the seal is read as it was and sealed at its first
// opening; what it held is all there.
TEST(RegistrySealTest, AnOlderStoreIsSealedWhenFirstOpened) {
  tessera::testing::ScopedMachineRoot root;
  FillStore();
  const fs::path store = platform::RegistryPath();
  // Takes the store back to version 1 by removing the six triggers and the seal table. VACUUM then
  // rebuilds the file without the pages this freed.
  RawSql(store,
         "DROP TRIGGER keys_sealed_insert; DROP TRIGGER keys_sealed_delete;"
         "DROP TRIGGER keys_sealed_update; DROP TRIGGER vals_sealed_insert;"
         "DROP TRIGGER vals_sealed_delete; DROP TRIGGER vals_sealed_update; DROP TABLE seal;"
         "PRAGMA user_version = 1; VACUUM;");
  // At version 1 a store without a seal is no damage, so the inspection has to accept it before
  // any registry call has sealed it.
  EXPECT_EQ(InspectStoreFile(store).result, ERROR_SUCCESS);
  OnOwnConnection([] {
    EXPECT_EQ(ReadGeneration(), 1u);
    // A write right after the sealing shows that the new triggers work on the registry's own
    // connection; the inspection further down shows that the seal kept up with it.
    EXPECT_EQ(SetDword(RegKey::LocalMachine(), "AfterTheSeal", 1), ERROR_SUCCESS);
  });
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(InspectStoreFile(store).result, ERROR_SUCCESS);
  // Shows that the new seal really covers the old rows: the same flip would go unnoticed in a
  // store that only had its version number raised.
  FlipAValueBit(store);
  EXPECT_EQ(InspectStoreFile(store).result, ERROR_REGISTRY_CORRUPT);
}

TEST(RegistryStoreFileTest, AFreshMachineGetsAPrivateStore) {
  tessera::testing::ScopedMachineRoot root;
  // Two folder levels are still absent, so the first opening has to create them as well as the
  // store.
  const fs::path machine = root.path() / "new" / "machine";
  // Must come before the first registry call, since that call opens the store at the path in
  // force.
  setenv("TESSERA_MACHINE", machine.c_str(), 1);
  ASSERT_EQ(CheckRegistryStore(), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(RegKey::LocalMachine(), "Written", 1), ERROR_SUCCESS);
  EXPECT_EQ(Mode(machine), 0700u);
  EXPECT_EQ(Mode(platform::RunDir()), 0700u);
  EXPECT_EQ(Mode(platform::TempDir()), 0700u);
  // This thread's connection is open: the log and its index exist.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(Mode(machine / ("registry.db" + std::string(suffix))), 0600u) << suffix;
  }
  // Only the store itself is left beside it: no temporary files.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(machine)) {
    names.push_back(entry.path().filename().string());
  }
  // rfind with position 0 matches only at the start of the name. "registry.db.new" would fail
  // here, while "registry.db-wal" passes because a dash follows "db".
  for (const std::string& name : names) EXPECT_EQ(name.rfind("registry.db.", 0), std::string::npos);
}

TEST(RegistryStoreFileTest, AStoreOpenToOthersIsNarrowedWhenOpened) {
  tessera::testing::ScopedMachineRoot root;
  FillStore();
  const fs::path store = platform::RegistryPath();
  ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
  // The mode is corrected while a connection is being opened, hence the new thread: 0644 must be
  // 0600 afterwards.
  OnOwnConnection([] { EXPECT_EQ(CheckRegistryStore(), ERROR_SUCCESS); });
  EXPECT_EQ(Mode(store), 0600u);
}

// Another user of the machine: a store it cannot read is "permission
// denied", never an empty configuration.
struct OtherUserCase {
  const char* name;
  // Mode of the machine root. With 0700 the other user is stopped at the folder; with 0755 it gets
  // as far as the store, whose own mode must then refuse it.
  unsigned root_mode;
};

class OtherUserTest : public ::testing::TestWithParam<OtherUserCase> {};

TEST_P(OtherUserTest, GetsPermissionDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  tessera::testing::ScopedMachineRoot root;
  FillStore();
  const fs::path store = platform::RegistryPath();
  ASSERT_EQ(::chmod(root.path().c_str(), GetParam().root_mode), 0);
  const std::string before = Bytes(store);
  const std::string expected = "permission denied: the registry store " + store.string() +
                               " cannot be read by this user (error 5)";
  // A process that has given up root cannot take it back, so the change of user happens in a
  // child. The child leaves through _exit, which runs no destructors or exit handlers, so the
  // machine root stays in place for the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
    if (CheckRegistryStore() != ERROR_ACCESS_DENIED) _exit(11);
    RegKey key;
    if (OpenKey(RegKey::LocalMachine(), "SOFTWARE\\Engine", &key) != ERROR_ACCESS_DENIED) _exit(12);
    if (RegistryStoreProblem(ERROR_ACCESS_DENIED) != expected) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is settled before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 check, 12 open, 13 text";
  EXPECT_EQ(Bytes(store), before);
}

INSTANTIATE_TEST_SUITE_P(Folders, OtherUserTest,
                         ::testing::Values(OtherUserCase{"PrivateRoot", 0700},
                                           OtherUserCase{"OpenRootPrivateStore", 0755}),
                         [](const auto& info) { return std::string(info.param.name); });

class LastGoodCopyTest : public ::testing::Test {
 protected:
  tessera::testing::ScopedMachineRoot root_;
  // Declared after root_ because members are initialised in order of declaration, and the path
  // must be taken once the machine root is set up.
  const fs::path store_ = platform::RegistryPath();
};

TEST_F(LastGoodCopyTest, IsKeptAndPutsBackTheSavedConfiguration) {
  FillStore(1);
  OnOwnConnection([] { ASSERT_EQ(KeepLastGoodCopy(), ERROR_SUCCESS); });
  const fs::path copy = LastGoodCopyPath();
  EXPECT_EQ(Mode(copy), 0600u);
  EXPECT_EQ(InspectStoreFile(copy).result, ERROR_SUCCESS);
  // From here on the number tells the two apart: the copy holds generation 1, the store generation
  // 2.
  FillStore(2);
  // This thread holds a connection to the store when it is damaged and
  // restored: its next call must reach the restored store.
  ASSERT_EQ(ReadGeneration(), 2u);
  Overwrite(store_, 4096, 2 * 4096, 'Z');

  std::vector<std::string> problems;
  fs::path kept_as;
  ASSERT_EQ(RestoreStoreFrom(copy, &problems, &kept_as), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(kept_as)) << kept_as;
  // The replaced store is set aside, not deleted, and the corrupt result shows that the file set
  // aside is the damaged one.
  EXPECT_EQ(InspectStoreFile(kept_as).result, ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(Mode(store_), 0600u);
  // Read on the thread whose connection is older than the restore. A 2, or 1000000 plus an error,
  // would mean that it still works on the replaced file.
  EXPECT_EQ(ReadGeneration(), 1u);
  OnOwnConnection([] {
    EXPECT_EQ(CheckRegistryStore(), ERROR_SUCCESS);
    EXPECT_EQ(ReadGeneration(), 1u);
    EXPECT_EQ(SetDword(RegKey::LocalMachine(), "AfterRestore", 1), ERROR_SUCCESS);
  });
}

// A restore brings back the copy's configuration, not the device map of the
// processes that ran when it was made: those volatile keys go, and this
// boot's volatile keys of an intact replaced store stay; a damaged one
// gives none.
TEST_F(LastGoodCopyTest, ARestoreKeepsOnlyTheVolatileKeysOfTheProcessesRunningNow) {
  auto make = [](const std::string& path) {
    RegKey key;
    ASSERT_EQ(CreateKey(RegKey::LocalMachine(), path, &key, KeyOptions::kVolatile), ERROR_SUCCESS);
    ASSERT_EQ(SetString(key, "Identifier", path), ERROR_SUCCESS);
  };
  // Any error counts as absent, even a store that fails to open, so the generation is also read
  // after each restore to rule that out.
  auto exists = [](const std::string& path) {
    DWORD found = 0;
    OnOwnConnection([&] {
      RegKey key;
      found = OpenKey(RegKey::LocalMachine(), path, &key);
    });
    return found == ERROR_SUCCESS;
  };
  FillStore(1);
  const std::string then = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 3\\Gone";
  const std::string now = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 4\\Running";
  // The order puts each key in one place only. `then` is made before the copy and deleted after
  // it, so only the copy has it; `now` is made after the copy, so only the store has it.
  OnOwnConnection([&] {
    make(then);
    ASSERT_EQ(KeepLastGoodCopy(), ERROR_SUCCESS);
    RegKey port;
    ASSERT_EQ(OpenKey(RegKey::LocalMachine(), "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 3", &port),
              ERROR_SUCCESS);
    ASSERT_EQ(DeleteKey(port, "Gone"), ERROR_SUCCESS);
    make(now);
  });
  FillStore(2);

  // The lists of problems and the set-aside name are optional: null is passed for both.
  ASSERT_EQ(RestoreStoreFrom(LastGoodCopyPath(), nullptr, nullptr), ERROR_SUCCESS);
  OnOwnConnection([] { EXPECT_EQ(ReadGeneration(), 1u); });
  EXPECT_FALSE(exists(then));
  EXPECT_TRUE(exists(now));
  EXPECT_EQ(InspectStoreFile(store_).result, ERROR_SUCCESS);

  Overwrite(store_, 4096, 2 * 4096, 'Z');
  ASSERT_EQ(RestoreStoreFrom(LastGoodCopyPath(), nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_FALSE(exists(then));
  EXPECT_FALSE(exists(now));
  OnOwnConnection([] { EXPECT_EQ(ReadGeneration(), 1u); });
}

// Temporaries a save that was killed left behind go with the next save;
// one of a process still running (it may be saving now) stays.
TEST_F(LastGoodCopyTest, TemporariesOfKilledSavesGoWithTheNextSave) {
  FillStore(1);
  // A child that has exited and been waited for yields a process id with no process behind it, as
  // a killed save would leave in its file names.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string copy = LastGoodCopyPath().string();
  const std::string dead = std::to_string(gone) + "-" + std::to_string(gone) + "-0";
  // The first two belong to the kept copy, one being SQLite's journal of such a temporary. The
  // third has the store's name and ".new-", so saving a copy must not touch it, although its
  // process is gone too.
  const std::vector<fs::path> left = {copy + ".tmp-" + dead, copy + ".tmp-" + dead + "-journal",
                                      store_.string() + ".new-" + dead};
  // Carries the id of this very process, which is alive, so the save has to leave the file alone.
  const fs::path running = copy + ".tmp-" + std::to_string(::getpid()) + "-1-7";
  for (const fs::path& file : left) std::ofstream(file) << "left";
  std::ofstream(running) << "in use";

  OnOwnConnection([] { ASSERT_EQ(KeepLastGoodCopy(), ERROR_SUCCESS); });
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_FALSE(fs::exists(left[1]));
  EXPECT_TRUE(fs::exists(left[2])) << "another purpose's temporaries wait for their own";
  EXPECT_TRUE(fs::exists(running));
}

// One unusable source for a restore: `make` spoils or replaces a good copy, and `error` is what
// RestoreStoreFrom must then return.
struct BadCopy {
  const char* name;
  std::function<void(const fs::path& copy)> make;
  DWORD error;
};

class BadCopyTest : public ::testing::TestWithParam<BadCopy> {
 protected:
  tessera::testing::ScopedMachineRoot root_;
};

TEST_P(BadCopyTest, IsRefusedAndTheStoreStaysAsItWas) {
  FillStore(1);
  OnOwnConnection([] { ASSERT_EQ(KeepLastGoodCopy(), ERROR_SUCCESS); });
  const fs::path copy = root_.path() / "copy.db";
  fs::copy_file(LastGoodCopyPath(), copy);
  GetParam().make(copy);
  const fs::path store = platform::RegistryPath();
  const std::string before = Bytes(store);

  std::vector<std::string> problems;
  fs::path kept_as;
  EXPECT_EQ(RestoreStoreFrom(copy, &problems, &kept_as), GetParam().error);
  // A rejected file must come with reasons; for a missing one the error code says enough, so its
  // list is not checked.
  if (GetParam().error == ERROR_NOT_REGISTRY_FILE) {
    EXPECT_FALSE(problems.empty());
  }
  // An empty name means that no store was set aside, so the copy was refused before the
  // replacement began.
  EXPECT_TRUE(kept_as.empty());
  EXPECT_EQ(Bytes(store), before);
  OnOwnConnection([] { EXPECT_EQ(ReadGeneration(), 1u); });
  // A refused restore must also clear away its own working files, whose names contain ".restore-".
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".restore-"), std::string::npos)
        << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadCopyTest,
    ::testing::Values(
        BadCopy{"Damaged", [](const fs::path& c) { Overwrite(c, 4096, 4096, 'Z'); },
                ERROR_NOT_REGISTRY_FILE},
        BadCopy{"Empty", [](const fs::path& c) { fs::resize_file(c, 0); }, ERROR_NOT_REGISTRY_FILE},
        BadCopy{"Missing", [](const fs::path& c) { fs::remove(c); }, ERROR_FILE_NOT_FOUND},
        BadCopy{"ForeignDatabase",
                [](const fs::path& c) {
                  // Builds a sound SQLite database without the registry's tables, so the refusal
                  // has to come from its contents and not from a damaged file.
                  fs::remove(c);
                  sqlite3* db = nullptr;
                  sqlite3_open(c.c_str(), &db);
                  sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr,
                               nullptr);
                  sqlite3_close(db);
                },
                ERROR_NOT_REGISTRY_FILE}),
    [](const ::testing::TestParamInfo<BadCopy>& info) { return info.param.name; });

}  // namespace
}  // namespace tessera::reg
