/*
 * Runs the registry's public calls against a real store: creating, opening, setting, querying,
 * enumerating and deleting, then injected failures, parallel writers, a locked store and a damaged
 * one. GoogleTest builds a new fixture for each test, so a test starts with its own root_ and
 * names its keys by path below LocalMachine. Results are judged by return code, by key id or by
 * the text tree that Dump makes. Three tests also open the file at platform::RegistryPath()
 * themselves, through SQLite or a stream, to inspect or disturb the store behind the registry
 * calls.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/registry_test_util.h"
#include "testing/machine_root.h"

namespace tessera::reg {
namespace {

using testing::Bytes;
using testing::Dump;

class RegistryTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. After a
  // failure the test therefore goes on with whatever handle came back, and the path in the message
  // tells which call it was.
  RegKey Create(std::string_view path, KeyOptions options = KeyOptions::kNonVolatile) {
    RegKey key;
    EXPECT_EQ(CreateKey(RegKey::LocalMachine(), path, &key, options), ERROR_SUCCESS) << path;
    return key;
  }
  // Any error counts as absent, not just ERROR_FILE_NOT_FOUND, so a false here does not say why
  // the open failed.
  bool Exists(std::string_view path) {
    RegKey key;
    return OpenKey(RegKey::LocalMachine(), path, &key) == ERROR_SUCCESS;
  }

  tessera::testing::ScopedMachineRoot root_;
};

TEST_F(RegistryTest, OpenNeverCreatesCreateMakesTheWholePath) {
  RegKey key;
  EXPECT_EQ(OpenKey(RegKey::LocalMachine(), "SOFTWARE\\Quarrix", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.valid());
  // The failed open must not have made the first part of the path either.
  EXPECT_FALSE(Exists("SOFTWARE"));

  // The flag is true after the first create and is passed on unchanged to the second, so the later
  // false proves that CreateKey writes it in both cases.
  bool created = false;
  ASSERT_EQ(CreateKey(RegKey::LocalMachine(), "SOFTWARE\\Quarrix\\Base", &key,
                      KeyOptions::kNonVolatile, &created),
            ERROR_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_TRUE(Exists("SOFTWARE\\Quarrix"));
  RegKey again;
  ASSERT_EQ(CreateKey(RegKey::LocalMachine(), "SOFTWARE\\Quarrix\\Base", &again,
                      KeyOptions::kNonVolatile, &created),
            ERROR_SUCCESS);
  EXPECT_FALSE(created);
  EXPECT_EQ(again.id(), key.id());

  // An empty subkey is a new handle to the parent; a path with an empty
  // name in it is refused.
  RegKey same;
  EXPECT_EQ(OpenKey(key, "", &same), ERROR_SUCCESS);
  EXPECT_EQ(same.id(), key.id());
  // The literal holds two backslashes in a row, which puts an empty name between them. `same` was
  // valid from the open above, so the check after this one shows that a failed open also clears
  // the handle it was given.
  EXPECT_EQ(OpenKey(RegKey::LocalMachine(), "SOFTWARE\\\\Quarrix", &same), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(same.valid());
  EXPECT_EQ(OpenKey(RegKey(), "x", &same), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreserving) {
  RegKey key = Create("Software\\TapeEngine");
  RegKey other;
  ASSERT_EQ(OpenKey(RegKey::LocalMachine(), "SOFTWARE\\tapeengine", &other), ERROR_SUCCESS);
  EXPECT_EQ(other.id(), key.id());
  std::string name;
  // Opening the key as SOFTWARE did not rename it: a key keeps the spelling it was created with,
  // whereas a value takes that of its last write, as checked below.
  ASSERT_EQ(EnumKey(RegKey::LocalMachine(), 0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Software");

  ASSERT_EQ(SetDword(key, "DebugLevel", 1), ERROR_SUCCESS);
  // This spelling overwrites the value above instead of adding a second one, hence the count of 1
  // and the data 2.
  ASSERT_EQ(SetDword(key, "DEBUGLEVEL", 2), ERROR_SUCCESS);
  DWORD value = 0;
  ASSERT_EQ(QueryDword(key, "debuglevel", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);
  DWORD values = 0;
  ASSERT_EQ(QueryInfoKey(key, nullptr, &values), ERROR_SUCCESS);
  EXPECT_EQ(values, 1u);
  DWORD type = 0;
  ASSERT_EQ(EnumValue(key, 0, &name, &type), ERROR_SUCCESS);
  EXPECT_EQ(name, "DEBUGLEVEL");  // the latest spelling
  EXPECT_EQ(DeleteValue(key, "DebugLevel"), ERROR_SUCCESS);
  EXPECT_EQ(DeleteKey(RegKey::LocalMachine(), "SOFTWARE\\TAPEENGINE"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists("Software\\TapeEngine"));
}

TEST_F(RegistryTest, ValuesRoundTripWithBufferCapacity) {
  RegKey key = Create("Values");
  struct Case {
    const char* name;
    DWORD type;
    std::vector<std::uint8_t> data;
  };
  // The lengths are explicit so that the closing NUL is part of the data: "text" is 4 characters
  // plus NUL, 5 bytes. The DWORD is 0x12345678 stored low byte first, "Binary" has zeros inside
  // and "Empty" has no data. The case without a name is the key's default value.
  const std::vector<Case> cases = {
      {"Sz", REG_SZ, Bytes(std::string_view("text\0", 5))},
      {"Expand", REG_EXPAND_SZ, Bytes(std::string_view("%SystemRoot%\\x\0", 15))},
      {"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"Binary", REG_BINARY, {0, 1, 2, 0, 255}},
      {"Empty", REG_BINARY, {}},
      {"", REG_SZ, Bytes(std::string_view("default\0", 8))},
  };
  for (const Case& c : cases) ASSERT_EQ(SetValue(key, c.name, c.type, c.data), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 99;
    DWORD size = 0;
    // Without a buffer the call succeeds and reports the size; it does not answer ERROR_MORE_DATA.
    // The 99 put in `type` shows that the type is really written.
    ASSERT_EQ(QueryValue(key, c.name, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());

    std::vector<std::uint8_t> buffer(c.data.size() + 8, 0xEE);
    // `size` goes in as the capacity and comes out as the length. The buffer is 8 bytes too large,
    // so a call that left `size` alone would fail the check, for example with 13 instead of 5.
    size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(QueryValue(key, c.name, &type, buffer.data(), &size), ERROR_SUCCESS);
    ASSERT_EQ(size, c.data.size());
    buffer.resize(size);
    EXPECT_EQ(buffer, c.data);

    // One byte short: a 5-byte value is offered 4 and must answer 5. The empty value is left out
    // because its size minus 1 would wrap round to a huge capacity.
    if (!c.data.empty()) {
      size = static_cast<DWORD>(c.data.size() - 1);
      type = 99;
      EXPECT_EQ(QueryValue(key, c.name, &type, buffer.data(), &size), ERROR_MORE_DATA);
      EXPECT_EQ(size, c.data.size());  // the size needed
      EXPECT_EQ(type, c.type);
    }
  }
  DWORD size = 4;
  DWORD data = 0;
  EXPECT_EQ(QueryValue(key, "Missing", nullptr, &data, &size), ERROR_FILE_NOT_FOUND);

  std::string text;
  ASSERT_EQ(SetString(key, "Str", "abc"), ERROR_SUCCESS);
  ASSERT_EQ(QueryString(key, "Str", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "abc");
  // The typed reads do not convert: text is not read from a DWORD, nor a number from a string.
  EXPECT_EQ(QueryString(key, "Dword", &text), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(QueryDword(key, "Str", &data), ERROR_UNSUPPORTED_TYPE);
}

TEST_F(RegistryTest, EnumerationByIndex) {
  RegKey parent = Create("Enum");
  // Made out of order and in mixed case to pin down the sort. Names compare without case and
  // character by character, so "device10" precedes "DEVICE2" because '1' is less than '2'. A plain
  // byte sort would put "DEVICE2" first.
  for (const char* name : {"DEVICE2", "device10", "Device1", "Library0"}) {
    RegKey child;
    ASSERT_EQ(CreateKey(parent, name, &child), ERROR_SUCCESS);
  }
  for (const char* name : {"Zeta", "alpha", "Mid"}) ASSERT_EQ(SetDword(parent, name, 1), 0u);

  std::vector<std::string> keys;
  std::string name;
  DWORD i = 0;
  for (; EnumKey(parent, i, &name) == ERROR_SUCCESS; ++i) keys.push_back(name);
  // The loop stops at the first index that fails, here 4. Asking for it again tells the normal end
  // from another error that would also have ended the loop.
  EXPECT_EQ(EnumKey(parent, i, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(keys, (std::vector<std::string>{"Device1", "device10", "DEVICE2", "Library0"}));

  std::vector<std::string> values;
  DWORD type = 0;
  for (i = 0; EnumValue(parent, i, &name, &type) == ERROR_SUCCESS; ++i) values.push_back(name);
  EXPECT_EQ(EnumValue(parent, i, &name, &type), ERROR_NO_MORE_ITEMS);
  // Only the number of values is checked, not their order.
  EXPECT_EQ(values.size(), 3u);

  DWORD subkeys = 0, count = 0;
  ASSERT_EQ(QueryInfoKey(parent, &subkeys, &count), ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 4u);
  EXPECT_EQ(count, 3u);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndInvalidatesHandles) {
  RegKey parent = Create("A\\B");
  ASSERT_EQ(SetDword(parent, "V", 7), ERROR_SUCCESS);
  // "A" still has the subkey "B", and a delete does not take subkeys along.
  EXPECT_EQ(DeleteKey(RegKey::LocalMachine(), "A"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists("A\\B"));
  EXPECT_EQ(DeleteKey(RegKey::LocalMachine(), "A\\Missing"), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(DeleteKey(RegKey::LocalMachine(), "A\\B"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists("A\\B"));
  DWORD value = 0;
  // The handle outlives its key, and its error differs from the ERROR_FILE_NOT_FOUND given for a
  // missing value or path.
  EXPECT_EQ(QueryDword(parent, "V", &value), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(parent, "V", 1), ERROR_KEY_DELETED);
  RegKey child;
  EXPECT_EQ(CreateKey(parent, "C", &child), ERROR_KEY_DELETED);
  // The same name made again is a new key; the old handle stays dead.
  RegKey again = Create("A\\B");
  // Were the id used again, the old handle would silently read and write the new key.
  EXPECT_NE(again.id(), parent.id());
  EXPECT_EQ(QueryDword(again, "V", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetDword(parent, "V", 1), ERROR_KEY_DELETED);

  EXPECT_EQ(DeleteValue(again, "V"), ERROR_FILE_NOT_FOUND);
  // An empty subkey means the key of the handle itself, which may be deleted unless it is the
  // root.
  EXPECT_EQ(DeleteKey(again, ""), ERROR_SUCCESS);
  EXPECT_EQ(DeleteKey(RegKey::LocalMachine(), ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, VolatileKeysVanishWithTheBoot) {
  // Set before any key is made, so that the volatile keys belong to a boot id the test knows and
  // can look for in the table at the end.
  root_.ChangeBootId("boot-1");
  RegKey stay = Create("Keep\\Stay");
  ASSERT_EQ(SetDword(stay, "V", 1), ERROR_SUCCESS);
  RegKey gone = Create("Keep\\Gone", KeyOptions::kVolatile);
  RegKey child;
  ASSERT_EQ(CreateKey(gone, "Child", &child, KeyOptions::kVolatile), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(child, "V", 2), ERROR_SUCCESS);
  RegKey refused;
  EXPECT_EQ(CreateKey(gone, "Persistent", &refused), ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_FALSE(refused.valid());
  // An existing key keeps its volatility.
  RegKey reopened;
  // Asking for a volatile key when a non-volatile one exists just opens it. If it had turned
  // volatile, "Keep\Stay" would be gone after the boot change, and the plain "Sub" below it would
  // be refused as "Persistent" was.
  ASSERT_EQ(CreateKey(RegKey::LocalMachine(), "Keep\\Stay", &reopened, KeyOptions::kVolatile),
            ERROR_SUCCESS);

  root_.ChangeBootId("boot-2");
  EXPECT_TRUE(Exists("Keep\\Stay"));
  EXPECT_FALSE(Exists("Keep\\Gone"));
  EXPECT_FALSE(Exists("Keep\\Gone\\Child"));
  DWORD value = 0;
  // The handle from the old boot acts like that of a deleted key, while `stay` goes on working
  // across the change.
  EXPECT_EQ(QueryDword(child, "V", &value), ERROR_KEY_DELETED);
  ASSERT_EQ(QueryDword(stay, "V", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  std::string name;
  RegKey keep = Create("Keep");
  // One line for the subkey and one for its value: type 4 is REG_DWORD and 01000000 is 1, low byte
  // first. Nothing of "Gone" may appear.
  EXPECT_EQ(Dump(keep), "\\Stay\n\\Stay|V|4|01000000\n");
  // Still non-volatile after the restart, since created so.
  RegKey nonvolatile;
  ASSERT_EQ(CreateKey(stay, "Sub", &nonvolatile), ERROR_SUCCESS);

  // The name is free again, and no row of the old boot is left behind.
  RegKey fresh = Create("Keep\\Gone");
  sqlite3* db = nullptr;
  // The calls above cannot tell a row that is skipped from one that is deleted, so the table is
  // counted through a connection of its own.
  ASSERT_EQ(sqlite3_open(platform::RegistryPath().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT count(*) FROM keys WHERE boot = 'boot-1'", -1, &stmt, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(RegistryTest, InjectedWriteFailureFailsTheCallAndChangesNothing) {
  RegKey key = Create("Inject");
  ASSERT_EQ(SetDword(key, "Kept", 1), ERROR_SUCCESS);
  const std::string before = Dump(key);

  struct Case {
    const char* name;
    DWORD (*write)(const RegKey&);
  };
  // Lambdas without captures convert to the plain function pointer in Case. "Sub\Deeper" needs two
  // new keys, so a create that stopped halfway would show up as "Sub" in the dump.
  const Case cases[] = {
      {"SetValue", [](const RegKey& k) { return SetDword(k, "New", 2); }},
      {"Overwrite", [](const RegKey& k) { return SetDword(k, "Kept", 3); }},
      {"DeleteValue", [](const RegKey& k) { return DeleteValue(k, "Kept"); }},
      {"CreateKey",
       [](const RegKey& k) {
         RegKey out;
         DWORD e = CreateKey(k, "Sub\\Deeper", &out);
         EXPECT_FALSE(out.valid());
         return e;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed anew in each round, because without a count the failure is used up by one write. Dump
    // only reads and does not consume it.
    InjectWriteFailureForTesting(0, ERROR_HANDLE_DISK_FULL);
    EXPECT_EQ(c.write(key), ERROR_HANDLE_DISK_FULL);
    EXPECT_EQ(Dump(key), before);
  }

  // `after` writes pass first; the failure then lasts `count` writes.
  InjectWriteFailureForTesting(1, ERROR_REGISTRY_IO_FAILED, 2);
  // With 1 write let through and 2 failing, A passes, B and C fail and D passes again.
  EXPECT_EQ(SetDword(key, "A", 1), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(key, "B", 1), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(SetDword(key, "C", 1), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(SetDword(key, "D", 1), ERROR_SUCCESS);
  // A count of -1 keeps failing until the next injection, and injecting ERROR_SUCCESS below
  // switches it off.
  InjectWriteFailureForTesting(0, ERROR_BUSY, -1);
  EXPECT_EQ(SetDword(key, "E", 1), ERROR_BUSY);
  EXPECT_EQ(SetDword(key, "F", 1), ERROR_BUSY);
  InjectWriteFailureForTesting(0, ERROR_SUCCESS);
  EXPECT_EQ(SetDword(key, "G", 1), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(QueryInfoKey(key, nullptr, &values), ERROR_SUCCESS);
  EXPECT_EQ(values, 4u);  // Kept, A, D, G
}

TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 50;
  RegKey key = Create("Threads");
  std::vector<std::thread> threads;
  // One slot for each thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<DWORD> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        RegKey own;
        // The key exists already, so this opens it, giving each thread a handle of its own. Names
        // such as "T2_17" do not collide, so a count below 4 * 50 = 200 means that a write was
        // lost.
        DWORD e = CreateKey(RegKey::LocalMachine(), "Threads", &own);
        if (e == ERROR_SUCCESS) {
          e = SetDword(own, "T" + std::to_string(t) + "_" + std::to_string(i), 1);
        }
        if (e != ERROR_SUCCESS) failures[t] = e;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<DWORD>(kThreads, 0));
  DWORD values = 0;
  ASSERT_EQ(QueryInfoKey(key, nullptr, &values), ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<DWORD>(kThreads * kWrites));
}

TEST_F(RegistryTest, LockedStoreGivesBusyAndReadsGoOn) {
  RegKey key = Create("Locked");
  ASSERT_EQ(SetDword(key, "V", 1), ERROR_SUCCESS);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::RegistryPath().c_str(), &db), SQLITE_OK);
  // Takes SQLite's write lock at once, without changing anything, from a connection the registry
  // does not know.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // A short wait, so that the two blocked writes give up soon instead of holding up the test.
  SetBusyTimeoutForTesting(50);
  EXPECT_EQ(SetDword(key, "V", 2), ERROR_BUSY);
  RegKey child;
  EXPECT_EQ(CreateKey(key, "Child", &child), ERROR_BUSY);
  DWORD value = 0;
  ASSERT_EQ(QueryDword(key, "V", &value), ERROR_SUCCESS);
  // Still the old value: the read was not blocked, and the write that got ERROR_BUSY left nothing
  // behind.
  EXPECT_EQ(value, 1u);

  // The lock must be gone before the last write, which shows that the registry's connection
  // recovers after ERROR_BUSY.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  SetBusyTimeoutForTesting(0);
  EXPECT_EQ(SetDword(key, "V", 2), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DamagedStoreGivesAnErrorAndIsKept) {
  const std::string garbage(8192, '\x5a');
  // Written before the first registry call of the test. The temporary stream closes at the end of
  // the statement, so the whole garbage is in the file when the store is opened.
  std::ofstream(platform::RegistryPath(), std::ios::binary) << garbage;
  RegKey key;
  EXPECT_EQ(OpenKey(RegKey::LocalMachine(), "SOFTWARE", &key), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(CreateKey(RegKey::LocalMachine(), "SOFTWARE", &key), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SetDword(RegKey::LocalMachine(), "V", 1), ERROR_REGISTRY_CORRUPT);
  EXPECT_FALSE(key.valid());
  // Compared byte for byte, since none of the three failed calls may repair, empty or replace the
  // file.
  std::ifstream in(platform::RegistryPath(), std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, garbage);
}

}  // namespace
}  // namespace tessera::reg
