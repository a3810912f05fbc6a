#include "config_api/delete_virtual_library.h"

#include <gtest/gtest.h>

#include <vector>

#include "config_api/create_virtual_library.h"
#include "config_api/test_table.h"
#include "config_store/unused_entry.h"
#include "testing/machine_root.h"

namespace tessera::partcfg {
namespace {

using testing::AddDevice;
using testing::AddLibrary;
using testing::Drives;
using testing::Entry;
using testing::Request;
using testing::TableBytes;
using V = std::vector<std::uint16_t>;

// Library A (device 0, drives 1-3, 30 slots) and library B (device 4,
// drives 5-6, 10 slots), both with their cleaning slot last.
class DeleteVirtualLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::OpenContext(state_);
    // Entries are numbered in the order they are added, so a library names its drives before they
    // exist. They must follow it at once: A is 0 and its three drives become 1 to 3.
    AddLibrary(state_, {1, 2, 3}, 30, 29);
    for (int i = 0; i < 3; ++i) AddDevice(state_, 1);
    AddLibrary(state_, {5, 6}, 10, 9);
    for (int i = 0; i < 2; ++i) AddDevice(state_, 1);  // 5, 6
  }

  // ASSERT_EQ needs a function that returns void. A failure ends only this helper, and the calling
  // test runs on.
  void Create(std::uint16_t library, std::initializer_list<std::uint16_t> drives,
              std::uint16_t slots) {
    TesseraDeviceInfo request = Request(drives, slots);
    ASSERT_EQ(CreateVirtualLibrary(state_, library, &request), 0u);
  }

  // A split in three: devices 7, 8, 9.
  void SplitA() {
    Create(0, {1}, 10);
    Create(0, {2}, 10);
    Create(0, {3}, 10);
  }

  // Declared before state_, so it is constructed first and destroyed last.
  tessera::testing::ScopedMachineRoot root_;
  PartcfgState state_;
};

// The parameter is the number to delete. Each member of the split must give the same result,
// whichever one is named.
class DeleteAnyOfThreeTest : public DeleteVirtualLibraryTest,
                             public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(DeleteAnyOfThreeTest, RemovesAllThreeAndRenumbersNothing) {
  SplitA();
  Create(4, {5}, 4);  // 10
  Create(4, {6}, 6);  // 11
  const std::vector<std::uint8_t> before = TableBytes(state_);
  state_.ConfigurationChanged = false;

  EXPECT_EQ(DeleteVirtualLibrary(state_, GetParam()), 0u);

  const TesseraDeviceInfo& a = Entry(state_, 0);
  EXPECT_EQ(a.VirtualState, kVirtualStateOrdinary);
  EXPECT_EQ(a.Type, kTypeTapeLibrary);
  EXPECT_EQ(Drives(a), V({1, 2, 3}));
  EXPECT_EQ(a.NumberOfSlots, 30);
  EXPECT_EQ(state_.Context.Table.NumberOfDevices, 12u);
  EXPECT_EQ(state_.Context.Table.NumberOfVirtualDevices, 2u);
  // A's numbers are unused; B's virtual libraries and library B are byte for
  // byte what they were.
  for (std::uint16_t d : {7, 8, 9}) {
    EXPECT_TRUE(IsUnusedEntry(Entry(state_, d))) << d;
    EXPECT_EQ(Entry(state_, d).DeviceNumber, d);
  }
  const std::size_t record = sizeof(TesseraDeviceInfo);
  const std::vector<std::uint8_t> after = TableBytes(state_);
  for (std::size_t d : {4u, 5u, 6u, 10u, 11u}) {
    EXPECT_TRUE(std::equal(before.begin() + d * record, before.begin() + (d + 1) * record,
                           after.begin() + d * record))
        << d;
  }
  EXPECT_EQ(Entry(state_, 4).VirtualState, kVirtualStateVirtualized);
  EXPECT_TRUE(state_.ConfigurationChanged);
}

INSTANTIATE_TEST_SUITE_P(EachOne, DeleteAnyOfThreeTest, ::testing::Values(7, 8, 9));

TEST_F(DeleteVirtualLibraryTest, EndsTheSplitUnderWayAndRestoresTheLibrary) {
  Create(0, {1}, 10);  // 7
  Create(0, {2}, 10);  // 8
  // Two drives and 20 slots are taken, one drive and 10 slots are left, so the split of A is still
  // open.
  ASSERT_TRUE(state_.Context.SplitInProgress);

  DeleteVirtualLibrary(state_, 8);

  EXPECT_FALSE(state_.Context.SplitInProgress);
  EXPECT_EQ(Drives(Entry(state_, 0)), V({1, 2, 3}));
  EXPECT_EQ(Entry(state_, 0).NumberOfSlots, 30);
  EXPECT_EQ(state_.Context.Table.NumberOfDevices, 7u);
  EXPECT_EQ(state_.Context.Table.NumberOfVirtualDevices, 0u);
  // A new split may name any library, and its bookkeeping starts empty.
  Create(4, {5, 6}, 10);
  EXPECT_EQ(Entry(state_, 7).ParentDeviceNumber, 4);
  EXPECT_EQ(Entry(state_, 7).ScsiId, 0);
  EXPECT_EQ(Entry(state_, 4).VirtualState, kVirtualStateVirtualized);
}

TEST_F(DeleteVirtualLibraryTest, LeavesTheSplitOfAnotherLibraryAlone) {
  SplitA();           // 7, 8, 9
  Create(4, {5}, 4);  // 10, B's split under way
  const TesseraDeviceInfo b = Entry(state_, 4);

  DeleteVirtualLibrary(state_, 7);

  EXPECT_TRUE(state_.Context.SplitInProgress);
  EXPECT_EQ(state_.Context.SplitParent, 4);
  EXPECT_EQ(std::memcmp(&Entry(state_, 4), &b, sizeof b), 0);
  EXPECT_EQ(Entry(state_, 10).ParentDeviceNumber, 4);
  EXPECT_EQ(Entry(state_, 10).StartingSlotNo, 0);
  // B's split goes on where it stopped, after every number in use.
  Create(4, {6}, 6);
  EXPECT_EQ(Entry(state_, 11).StartingSlotNo, 4);
  EXPECT_EQ(Entry(state_, 10).NumberOfSlots, 5);
  EXPECT_EQ(Entry(state_, 4).VirtualState, kVirtualStateVirtualized);
}

TEST_F(DeleteVirtualLibraryTest, LastEntriesOnlyShortenTheTable) {
  Create(4, {5, 6}, 10);  // 7
  SplitA();               // 8, 9, 10
  // Keeps records 0 to 7, the part of the table in front of A's virtual libraries.
  std::vector<std::uint8_t> kept = TableBytes(state_);
  kept.resize(8 * sizeof(TesseraDeviceInfo));

  DeleteVirtualLibrary(state_, 10);

  EXPECT_EQ(state_.Context.Table.NumberOfDevices, 8u);
  EXPECT_EQ(state_.Context.Table.NumberOfVirtualDevices, 1u);
  // Nothing moved; only library A is an ordinary library again.
  std::vector<std::uint8_t> after = TableBytes(state_);
  const std::size_t record = sizeof(TesseraDeviceInfo);
  // Record 0 is left out of the comparison because library A itself changes when its split is
  // undone.
  EXPECT_TRUE(std::equal(kept.begin() + record, kept.end(), after.begin() + record));
  EXPECT_EQ(Entry(state_, 0).VirtualState, kVirtualStateOrdinary);
}

// Unused numbers at the end go with the deleted entries after them; those
// below a device that stays remain.
TEST_F(DeleteVirtualLibraryTest, TrailingUnusedNumbersAreDropped) {
  SplitA();                 // 7, 8, 9
  Create(4, {5, 6}, 10);    // 10
  DeleteVirtualLibrary(state_, 7);
  ASSERT_EQ(state_.Context.Table.NumberOfDevices, 11u);

  DeleteVirtualLibrary(state_, 10);

  EXPECT_EQ(state_.Context.Table.NumberOfDevices, 7u);
  EXPECT_EQ(state_.Context.Table.NumberOfVirtualDevices, 0u);
  for (std::uint32_t d = 7; d < 11; ++d) EXPECT_EQ(Entry(state_, d).Type, 0) << d;
  Create(0, {1, 2, 3}, 30);
  EXPECT_EQ(Entry(state_, 7).ParentDeviceNumber, 0);
}

// Numbers of devices that are no virtual library would otherwise take the
// virtual libraries of DEVICE0 with them.
TEST_F(DeleteVirtualLibraryTest, NumbersThatAreNoVirtualLibraryChangeNothing) {
  SplitA();
  state_.ConfigurationChanged = false;
  const std::vector<std::uint8_t> before = TableBytes(state_);
  // The split library, a drive, a library that was never split, the first number past the ten
  // entries, and numbers far beyond them.
  for (std::uint32_t n : {0u, 1u, 4u, 10u, 1023u, 5000u, 0xFFFFu}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(DeleteVirtualLibrary(state_, n), 0u);
    EXPECT_EQ(TableBytes(state_), before);
  }
  EXPECT_FALSE(state_.ConfigurationChanged);
}

}  // namespace
}  // namespace tessera::partcfg
