// The store shared by several processes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/registry_test_util.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::reg {
namespace {

std::string Writer() { return std::string(TESSERA_TEST_BIN_DIR) + "/platform_registry_writer"; }

DWORD ValueCount(std::string_view path) {
  RegKey key;
  DWORD values = 0;
  if (OpenKey(RegKey::LocalMachine(), path, &key) != ERROR_SUCCESS) return 0;
  QueryInfoKey(key, nullptr, &values);
  return values;
}

TEST(RegistryProcessTest, ConcurrentWritersLoseNoWrite) {
  tessera::testing::ScopedMachineRoot root;
  constexpr int kProcesses = 4;
  constexpr int kWrites = 60;
  std::vector<std::unique_ptr<tessera::testing::Subprocess>> writers;
  for (int p = 0; p < kProcesses; ++p) {
    writers.push_back(std::make_unique<tessera::testing::Subprocess>(
        std::vector<std::string>{Writer(), "write", std::to_string(p), std::to_string(kWrites)}));
  }
  for (auto& w : writers) EXPECT_EQ(w->WaitExitCode(), 0);

  RegKey shared;
  ASSERT_EQ(OpenKey(RegKey::LocalMachine(), "Shared", &shared), ERROR_SUCCESS);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      DWORD v = 0;
      ASSERT_EQ(QueryDword(shared, "P" + std::to_string(p) + "_" + std::to_string(i), &v),
                ERROR_SUCCESS)
          << p << " " << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
  // Read-modify-write in transactions: no increment lost either.
  DWORD counter = 0;
  ASSERT_EQ(QueryDword(shared, "Counter", &counter), ERROR_SUCCESS);
  EXPECT_EQ(counter, static_cast<DWORD>(kProcesses * kWrites));
}

TEST(RegistryProcessTest, WriterKilledMidBurstLeavesConsistentStore) {
  tessera::testing::ScopedMachineRoot root;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = std::to_string(round);
    tessera::testing::Subprocess writer({Writer(), "forever", tag});
    while (ValueCount("Single" + tag) < 20 + 15 * static_cast<DWORD>(round)) {
      ASSERT_TRUE(writer.running());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.Kill();
    EXPECT_EQ(writer.WaitExitCode(), 128 + 9);

    // Both values of a round and its key commit together or not at all.
    RegKey pair;
    ASSERT_EQ(OpenKey(RegKey::LocalMachine(), "Pair" + tag, &pair), ERROR_SUCCESS);
    DWORD a = 0, b = 0, rounds = 0;
    ASSERT_EQ(QueryDword(pair, "A", &a), ERROR_SUCCESS);
    ASSERT_EQ(QueryDword(pair, "B", &b), ERROR_SUCCESS);
    EXPECT_EQ(a, b);
    ASSERT_EQ(QueryInfoKey(pair, &rounds, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(rounds, a);
    RegKey last;
    EXPECT_EQ(OpenKey(pair, "Round" + std::to_string(a), &last), ERROR_SUCCESS);
    // Earlier runs' keys are all still there.
    for (int earlier = 0; earlier < round; ++earlier) {
      EXPECT_GE(ValueCount("Single" + std::to_string(earlier)), 20u);
    }

    // The store itself is intact and writable.
    EXPECT_EQ(testing::SqliteIntegrityCheck(platform::RegistryPath().string()), "ok");
    EXPECT_EQ(SetDword(pair, "Checked", static_cast<DWORD>(round)), ERROR_SUCCESS);
  }
}


// A second connection of this process (another thread's) must not take the
// locks of the first one away: the other processes would then take this one
// for gone, remove the store's log under it, and it would go on reading an
// old state (and writers would no longer exclude each other).
TEST(RegistryProcessTest, AnotherThreadsConnectionKeepsThisOneCurrent) {
  tessera::testing::ScopedMachineRoot root;
  RegKey shared;
  ASSERT_EQ(CreateKey(RegKey::LocalMachine(), "Shared", &shared), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(shared, "Counter", 0), ERROR_SUCCESS);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::thread other([] {
      RegKey key;
      EXPECT_EQ(OpenKey(RegKey::LocalMachine(), "Shared", &key), ERROR_SUCCESS);
    });
    other.join();
    tessera::testing::Subprocess writer({Writer(), "write", "9", "1"});
    ASSERT_EQ(writer.WaitExitCode(), 0);
    DWORD counter = 0;
    ASSERT_EQ(QueryDword(shared, "Counter", &counter), ERROR_SUCCESS);
    EXPECT_EQ(counter, static_cast<DWORD>(round));
  }
}

}  // namespace
}  // namespace tessera::reg
