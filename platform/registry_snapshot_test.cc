#include "platform/registry_snapshot.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/registry.h"
#include "testing/machine_root.h"

namespace tessera::reg {
namespace {

DWORD Read(const char* name) {
  RegKey key;
  DWORD value = 0;
  if (OpenKey(RegKey::LocalMachine(), "Config", &key) != ERROR_SUCCESS) return 0;
  QueryDword(key, name, &value);
  return value;
}

void Write(const char* name, DWORD value) {
  std::async(std::launch::async, [&] {
    RegKey key;
    ASSERT_EQ(CreateKey(RegKey::LocalMachine(), "Config", &key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, name, value), ERROR_SUCCESS);
  }).get();
}

// Reads inside a snapshot see the store as it was when the snapshot began,
// however many commits other connections make; after it, the latest.
TEST(RegistrySnapshotTest, ReadsOneStateWhileOthersCommit) {
  tessera::testing::ScopedMachineRoot root;
  Write("A", 1);
  Write("B", 1);
  {
    ReadSnapshot snapshot;
    ASSERT_EQ(snapshot.status(), ERROR_SUCCESS);
    EXPECT_EQ(Read("A"), 1u);
    Write("A", 2);
    Write("B", 2);
    EXPECT_EQ(Read("A"), 1u);
    EXPECT_EQ(Read("B"), 1u);
    ReadSnapshot nested;
    EXPECT_EQ(nested.status(), ERROR_ALREADY_EXISTS);
    Transaction transaction;
    EXPECT_NE(transaction.status(), ERROR_SUCCESS);
  }
  EXPECT_EQ(Read("A"), 2u);
  EXPECT_EQ(Read("B"), 2u);
  Write("A", 3);
  EXPECT_EQ(Read("A"), 3u);
}

}  // namespace
}  // namespace tessera::reg
