/*
 * Checks what a Transaction makes visible, to whom and when. A transaction belongs to the thread
 * that opened it, so the registry calls made there join it without being passed the object, while
 * other threads use connections of their own and see committed data only. The tests take a dump of
 * the seeded tree, change it inside a transaction, end that by commit, rollback, destruction or an
 * injected failure, and compare again.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/registry.h"
#include "platform/registry_test_util.h"
#include "testing/machine_root.h"

namespace tessera::reg {
namespace {

using testing::Dump;

class RegistryTransactionTest : public ::testing::Test {
 protected:
  // Seeds what Change() needs: a value to overwrite, one to delete and a key without subkeys,
  // which DeleteKey accepts. No transaction is open yet, so each call commits by itself.
  void SetUp() override {
    ASSERT_EQ(CreateKey(RegKey::LocalMachine(), "Config", &config_), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(config_, "Kept", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(config_, "Doomed", 1), ERROR_SUCCESS);
    RegKey lib;
    ASSERT_EQ(CreateKey(config_, "Library0", &lib), ERROR_SUCCESS);
  }

  // A typical save: rewrites, adds keys, deletes a value and a key.
  void Change() {
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(SetDword(config_, "Kept", 2), ERROR_SUCCESS);
    ASSERT_EQ(DeleteValue(config_, "Doomed"), ERROR_SUCCESS);
    ASSERT_EQ(DeleteKey(config_, "Library0"), ERROR_SUCCESS);
    RegKey lib;
    ASSERT_EQ(CreateKey(config_, "Library1\\ParentLibrary", &lib), ERROR_SUCCESS);
    ASSERT_EQ(SetString(lib, "Name", "x"), ERROR_SUCCESS);
  }

  // The tree as another thread (its own connection) sees it.
  std::string DumpElsewhere() {
    // launch::async forces a new thread. A deferred call would run on this thread and see its
    // uncommitted writes.
    return std::async(std::launch::async, [&] { return Dump(config_); }).get();
  }

  tessera::testing::ScopedMachineRoot root_;
  RegKey config_;
};

TEST_F(RegistryTransactionTest, CommittedIsAllThereAndHiddenUntilThen) {
  const std::string before = Dump(config_);
  std::string inside;
  {
    Transaction txn;
    ASSERT_EQ(txn.status(), ERROR_SUCCESS);
    Change();
    inside = Dump(config_);  // this thread sees its own writes
    EXPECT_NE(inside, before);
    EXPECT_EQ(DumpElsewhere(), before);
    ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
    // The transaction began well but is closed, so there is no earlier error to return.
    EXPECT_EQ(txn.Commit(), ERROR_INVALID_FUNCTION);
  }
  EXPECT_EQ(Dump(config_), inside);
  EXPECT_EQ(DumpElsewhere(), inside);
}

TEST_F(RegistryTransactionTest, RolledBackLeavesNoTrace) {
  const std::string before = Dump(config_);
  {
    Transaction txn;
    ASSERT_EQ(txn.status(), ERROR_SUCCESS);
    Change();
    // This closes the transaction, and the destructor then finds nothing to do.
    txn.Rollback();
  }
  EXPECT_EQ(Dump(config_), before);
  {
    Transaction txn;  // destroyed without a commit
    ASSERT_EQ(txn.status(), ERROR_SUCCESS);
    Change();
  }
  EXPECT_EQ(Dump(config_), before);
  EXPECT_EQ(DumpElsewhere(), before);
}

TEST_F(RegistryTransactionTest, SecondTransactionOnTheThreadFailsToBegin) {
  Transaction outer;
  ASSERT_EQ(outer.status(), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(config_, "A", 1), ERROR_SUCCESS);
  {
    // The constructor finds the thread's open transaction and stops with ERROR_ALREADY_EXISTS.
    // Commit returns that same error, and the destructor leaves the outer transaction alone.
    Transaction inner;
    EXPECT_NE(inner.status(), ERROR_SUCCESS);
    EXPECT_NE(inner.Commit(), ERROR_SUCCESS);
  }
  ASSERT_EQ(SetDword(config_, "B", 1), ERROR_SUCCESS);
  ASSERT_EQ(outer.Commit(), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(QueryDword(config_, "A", &v), ERROR_SUCCESS);
  EXPECT_EQ(QueryDword(config_, "B", &v), ERROR_SUCCESS);
}

TEST_F(RegistryTransactionTest, FailedCallInsideChangesNothingAndScopeGoesOn) {
  Transaction txn;
  ASSERT_EQ(txn.status(), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(config_, "First", 1), ERROR_SUCCESS);
  // Hits the next write only. The failed create is undone by itself, and neither it nor the failed
  // delete keeps the later commit from succeeding.
  InjectWriteFailureForTesting(0, ERROR_HANDLE_DISK_FULL);
  RegKey key;
  EXPECT_EQ(CreateKey(config_, "Half\\Made", &key), ERROR_HANDLE_DISK_FULL);
  EXPECT_EQ(DeleteKey(config_, "Library0\\Missing"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetDword(config_, "Last", 1), ERROR_SUCCESS);
  ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(QueryDword(config_, "First", &v), ERROR_SUCCESS);
  EXPECT_EQ(QueryDword(config_, "Last", &v), ERROR_SUCCESS);
  EXPECT_EQ(OpenKey(config_, "Half", &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTransactionTest, FailedCommitKeepsNothing) {
  const std::string before = Dump(config_);
  Transaction txn;
  ASSERT_EQ(txn.status(), ERROR_SUCCESS);
  Change();
  // Injected after Change(), whose first write would otherwise use it up. Commit takes the failure
  // before it reaches COMMIT and rolls back instead.
  InjectWriteFailureForTesting(0, ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(txn.Commit(), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(Dump(config_), before);
  // The thread is outside any transaction again.
  ASSERT_EQ(SetDword(config_, "After", 1), ERROR_SUCCESS);
  // Found from another thread, so the write was committed on its own and not caught in a
  // transaction still open.
  EXPECT_NE(DumpElsewhere().find("|After|"), std::string::npos);
}

TEST_F(RegistryTransactionTest, OtherWritersWaitForTheCommit) {
  Transaction txn;
  ASSERT_EQ(txn.status(), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(config_, "Kept", 5), ERROR_SUCCESS);
  std::atomic<bool> committed{false};
  auto writer = std::async(std::launch::async, [&] {
    DWORD e = SetDword(config_, "Kept", 6);  // blocks until the commit
    return std::make_pair(e, committed.load());
  });
  // Gives the writer time to reach the lock. If it did not wait, it would finish in this pause and
  // return false for the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set before Commit, because the writer may get through before Commit returns here and would
  // then still read false.
  committed = true;
  ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
  auto [error, after_commit] = writer.get();
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_TRUE(after_commit);
  DWORD v = 0;
  ASSERT_EQ(QueryDword(config_, "Kept", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 6u);
}

}  // namespace
}  // namespace tessera::reg
