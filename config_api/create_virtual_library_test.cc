#include "config_api/create_virtual_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config_api/configuration_limits.h"
#include "config_api/result_codes.h"
#include "config_api/test_table.h"
#include "platform/registry.h"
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

// Host adapters as the SCSI device map lists them.
void WriteHostAdapters(std::initializer_list<const char*> drivers) {
  // Ports are numbered in list order, so the third driver of SetUp lands on port 2, the Board the
  // worked example expects.
  unsigned port = 0;
  for (const char* driver : drivers) {
    reg::RegKey key;
    const std::string path = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port " + std::to_string(port++);
    // A failed ASSERT returns from this helper only, which is why it must return void; SetUp
    // carries on after it.
    ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), path, &key), 0u);
    ASSERT_EQ(reg::SetString(key, "Driver", driver), 0u);
  }
}

// The table of the worked example: ten devices, the library at 3 with the
// drives 4 to 7, 20 slots and its cleaning slot last; two real host adapters
// and the port of the virtual adapter.
class CreateVirtualLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteHostAdapters({"aic78xx", "ql2200", "QXShared"});
    testing::OpenContext(state_);
    // The order of adding gives the device numbers: 0 to 2 here, the library at 3, then 4 to 9, so
    // the first virtual library becomes device 10.
    for (int i = 0; i < 3; ++i) AddDevice(state_, 5);
    AddLibrary(state_, {4, 5, 6, 7}, 20, 19, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    for (int i = 4; i < 10; ++i) AddDevice(state_, 1);
  }

  // Passes a copy, so the caller's request stays as it was; afterwards last_ holds the new record
  // on success and the unchanged request on a refusal.
  std::uint32_t Create(std::uint32_t n, TesseraDeviceInfo request) {
    last_ = request;
    return CreateVirtualLibrary(state_, n, &last_);
  }

  // Declared first, so it is constructed before state_ and destroyed after it.
  tessera::testing::ScopedMachineRoot root_;
  PartcfgState state_;
  TesseraDeviceInfo last_{};
};

TEST_F(CreateVirtualLibraryTest, WorkedExampleSplitsInTwoCalls) {
  ASSERT_EQ(Create(3, Request({4, 5}, 10)), 0u);
  EXPECT_EQ(last_.DeviceNumber, 10);
  EXPECT_EQ(last_.Board, 2);
  EXPECT_EQ(last_.Bus, 0);
  EXPECT_EQ(last_.ScsiId, 0);
  EXPECT_EQ(last_.Lun, 0);
  EXPECT_EQ(last_.StartingSlotNo, 0);
  EXPECT_EQ(last_.EndingSlotNo, 9);
  EXPECT_EQ(last_.VirtualState, kVirtualStateVirtual);
  EXPECT_EQ(last_.ParentDeviceNumber, 3);
  EXPECT_EQ(last_.CleanMode, 1);
  EXPECT_EQ(last_.CleanModeSlot, 19);
  EXPECT_EQ(last_.Type, kTypeTapeLibrary);
  EXPECT_STREQ(last_.Description, "TEST LIBRARY");
  // Until the split completes, the library's entry shows only what is left, here two drives and 10
  // slots, and stays ordinary, while MapSlots keeps the full 20.
  EXPECT_EQ(Drives(Entry(state_, 3)), V({6, 7}));
  EXPECT_EQ(Entry(state_, 3).NumberOfSlots, 10);
  EXPECT_EQ(Entry(state_, 3).MapSlots, 20);
  EXPECT_EQ(Entry(state_, 3).VirtualState, kVirtualStateOrdinary);
  EXPECT_TRUE(state_.Context.SplitInProgress);

  ASSERT_EQ(Create(3, Request({6, 7}, 10)), 0u);
  EXPECT_EQ(last_.DeviceNumber, 11);
  EXPECT_EQ(last_.ScsiId, 1);
  EXPECT_EQ(last_.StartingSlotNo, 10);
  EXPECT_EQ(last_.EndingSlotNo, 19);

  // The cleaning slot is shared out only by the completing call. The first run 0-9 ends before
  // slot 19, so it grows to 11 slots and its cleaning slot is 10, counted within the virtual
  // library.
  const TesseraDeviceInfo& first = Entry(state_, 10);
  EXPECT_EQ(first.NumberOfSlots, 11);
  EXPECT_EQ(first.EndingSlotNo, 10);
  EXPECT_EQ(first.CleaningTapeSlot, 10);
  EXPECT_EQ(Drives(first), V({4, 5}));
  // This run already ends at slot 19, the cleaning slot itself, so it keeps 10 slots and the last
  // of them, 9, is the cleaning slot.
  const TesseraDeviceInfo& second = Entry(state_, 11);
  EXPECT_EQ(second.NumberOfSlots, 10);
  EXPECT_EQ(second.CleaningTapeSlot, 9);
  EXPECT_EQ(Drives(second), V({6, 7}));

  const TesseraDeviceInfo& library = Entry(state_, 3);
  EXPECT_EQ(library.VirtualState, kVirtualStateVirtualized);
  EXPECT_EQ(Drives(library), V({4, 5, 6, 7}));
  EXPECT_EQ(library.NumberOfSlots, 20);
  EXPECT_FALSE(state_.Context.SplitInProgress);
  EXPECT_EQ(state_.Context.Table.NumberOfDevices, 12u);
  EXPECT_EQ(state_.Context.Table.NumberOfVirtualDevices, 2u);
  EXPECT_TRUE(state_.ConfigurationChanged);
}

TEST_F(CreateVirtualLibraryTest, OnlyTheTableEntryGetsTheVirtualSerialNumber) {
  // Two libraries made elsewhere hold SCSI ids 0 and 1, so this one gets 2.
  for (std::uint16_t id : {0, 1}) {
    TesseraDeviceInfo& other = AddDevice(state_, kTypeTapeLibrary);
    other.VirtualState = kVirtualStateVirtual;
    // The parent number plays no part in choosing a SCSI id: ids are unique over the virtual
    // libraries of all parents.
    other.ParentDeviceNumber = 99;
    other.ScsiId = id;
  }
  ASSERT_EQ(Create(3, Request({4}, 5)), 0u);
  ASSERT_EQ(last_.ScsiId, 2);
  // The virtual serial number is the id as "02" followed by the first 30 characters of the
  // library's, so the length stays 32 and the last two characters drop out.
  const char* table_serial = Entry(state_, last_.DeviceNumber).SerialNumber;
  EXPECT_EQ(std::string(table_serial, 32), "02ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
  EXPECT_EQ(std::string(last_.SerialNumber, 32), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
}

// One refused second call: the drives and slots it asks for and the code it must return. The name
// becomes the test's suffix and, through PrintTo, the text GoogleTest prints for the parameter.
struct RefusalCase {
  const char* name;
  V drives;
  std::uint16_t slots;
  std::uint32_t code;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class SecondCallRefusalTest : public CreateVirtualLibraryTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

// After the first call of the worked example: every refusal leaves the
// request, the table and the split as they were, and the right call then
// completes the split.
TEST_P(SecondCallRefusalTest, LeavesEverythingAsItWas) {
  ASSERT_EQ(Create(3, Request({4, 5}, 10)), 0u);
  // Comparing the table as bytes also catches a change in a field that no test names.
  const std::vector<std::uint8_t> before = TableBytes(state_);
  const SplitState split = state_.Split;

  TesseraDeviceInfo request{};
  request.NumberOfDrives = static_cast<std::uint16_t>(GetParam().drives.size());
  std::copy(GetParam().drives.begin(), GetParam().drives.end(), request.Drives);
  request.NumberOfSlots = GetParam().slots;
  // Success would overwrite the description with the library's, so this filling makes an early
  // write to the request visible in the comparison below.
  std::memset(request.Description, 'x', 8);
  TesseraDeviceInfo passed = request;
  EXPECT_EQ(CreateVirtualLibrary(state_, 3, &passed), GetParam().code);

  EXPECT_EQ(std::memcmp(&passed, &request, sizeof request), 0);
  EXPECT_EQ(TableBytes(state_), before);
  EXPECT_EQ(state_.Split.NumberOfGivenDrives, split.NumberOfGivenDrives);
  EXPECT_EQ(state_.Split.SlotsLeft, split.SlotsLeft);
  EXPECT_EQ(state_.Split.NextStartingSlot, split.NextStartingSlot);
  EXPECT_TRUE(state_.Context.SplitInProgress);

  // Drives 6 and 7 with 10 slots are exactly what the first call left, so success shows that the
  // refused call took nothing.
  ASSERT_EQ(Create(3, Request({6, 7}, 10)), 0u);
  EXPECT_EQ(Entry(state_, 3).VirtualState, kVirtualStateVirtualized);
}

// With drives 6 and 7 and 10 slots left, the order of the checks decides the code. Three drives
// fail on the count before drive 4 is looked up. The last three cases ask for two drives and 10
// slots, so the counts pass and only the check of the single drives can refuse them; in {6, 6} the
// second 6 is found among those before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondCallRefusalTest,
    ::testing::Values(RefusalCase{"AllDrivesButNotAllSlots", {6, 7}, 9, kResultDrivesAndSlotsApart},
                      RefusalCase{"AllSlotsButNotAllDrives", {6}, 10, kResultDrivesAndSlotsApart},
                      RefusalCase{"MoreDrivesThanLeft", {6, 7, 4}, 10, kResultTooManyDrives},
                      RefusalCase{"MoreSlotsThanLeft", {6}, 11, kResultTooManySlots},
                      RefusalCase{"NoDrive", {}, 10, kResultNoDrive},
                      RefusalCase{"NoSlot", {6}, 0, kResultNoSlot},
                      RefusalCase{"DriveGivenAlready", {6, 4}, 10, kResultNoMatchingDevice},
                      RefusalCase{"DriveOfNoLibrary", {6, 9}, 10, kResultNoMatchingDevice},
                      RefusalCase{"DriveTwice", {6, 6}, 10, kResultNoMatchingDevice}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CreateVirtualLibraryTest, NullRecordIsRefused) {
  // The null check comes before a split is begun, so no split is left in progress.
  EXPECT_EQ(CreateVirtualLibrary(state_, 3, nullptr), kResultNoRecord);
  EXPECT_FALSE(state_.Context.SplitInProgress);
}

TEST_F(CreateVirtualLibraryTest, OneCallWithEverythingCompletesTheSplit) {
  // Edited before the first call, because the copy of the library is taken when the split begins.
  // Drive 7 may stay in the array: only the first NumberOfDrives entries count.
  TesseraDeviceInfo& library = state_.Context.Table.Devices[3];
  library.NumberOfDrives = 3;
  library.NumberOfSlots = 12;
  library.CleaningTapeSlot = 11;
  ASSERT_EQ(Create(3, Request({4, 5, 6}, 12)), 0u);
  EXPECT_EQ(Entry(state_, 3).VirtualState, kVirtualStateVirtualized);
  // The run 0-11 ends on the library's last slot, so no cleaning slot is appended and the count
  // stays 12.
  EXPECT_EQ(Entry(state_, 10).NumberOfSlots, 12);
  EXPECT_EQ(Entry(state_, 10).CleaningTapeSlot, 11);
  EXPECT_EQ(Drives(Entry(state_, 10)), V({4, 5, 6}));
  EXPECT_FALSE(state_.Context.SplitInProgress);
}

TEST_F(CreateVirtualLibraryTest, AFailedFirstCallStillBeginsTheSplit) {
  AddLibrary(state_, {8, 9}, 10, 9);  // device 10
  // The split begins before the counts are compared. Three drives but no slots would be left, so
  // the call is refused, yet library 3 now holds the split and library 10 has to wait.
  EXPECT_EQ(Create(3, Request({4}, 20)), kResultDrivesAndSlotsApart);
  EXPECT_EQ(Create(10, Request({8}, 5)), kResultOtherLibrarySplit);
  // The retry continues the split already begun, with nothing given out so far, and completes it
  // in one call.
  EXPECT_EQ(Create(3, Request({4, 5, 6, 7}, 20)), 0u);
}

// Devices that cannot be split are refused before any split begins, so the
// next call for a real library still succeeds.
TEST_F(CreateVirtualLibraryTest, DevicesThatCannotBeSplit) {
  AddLibrary(state_, {8}, 10, 9).VirtualState = kVirtualStateVirtualized;  // 10
  TesseraDeviceInfo& virtual_library = AddLibrary(state_, {8}, 10, 9);     // 11
  virtual_library.VirtualState = kVirtualStateVirtual;
  virtual_library.ParentDeviceNumber = 10;
  AddLibrary(state_, {9}, 10, 9).Type = kTypeFlaggedTapeLibrary;  // 12

  // Devices 10 and 11 are not ordinary, 13 is one past the last entry, 5000 is far beyond it and 0
  // is no tape library. Device 12 is found but flagged, hence its own code.
  const struct {
    std::uint32_t device;
    std::uint32_t code;
  } cases[] = {{10, kResultDeviceNotFound}, {11, kResultDeviceNotFound},
               {13, kResultDeviceNotFound}, {5000, kResultDeviceNotFound},
               {0, kResultDeviceNotFound},  {12, kResultNotProperlyConfigured}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(Create(c.device, Request({9}, 5)), c.code);
    EXPECT_FALSE(state_.Context.SplitInProgress);
  }
  EXPECT_FALSE(state_.ConfigurationChanged);
  EXPECT_EQ(Create(3, Request({4}, 5)), 0u);
}

TEST_F(CreateVirtualLibraryTest, OnlyTheLowSixteenBitsNameTheLibrary) {
  // 0x10003 is cut to 3, and taking all four drives and 20 slots completes the split at once.
  EXPECT_EQ(Create(0x10003, Request({4, 5, 6, 7}, 20)), 0u);
  EXPECT_EQ(Entry(state_, 3).VirtualState, kVirtualStateVirtualized);
}

TEST_F(CreateVirtualLibraryTest, SecondSplitStartsAfreshAboveTheFirst) {
  AddLibrary(state_, {8, 9}, 10, 9);  // device 10
  ASSERT_EQ(Create(3, Request({4, 5}, 10)), 0u);
  ASSERT_EQ(Create(3, Request({6, 7}, 10)), 0u);  // 11, 12

  // Beginning the second split empties the list of given drives and sets the next slot back to 0.
  // SCSI ids go on from the first split, whose libraries hold 0 and 1.
  ASSERT_EQ(Create(10, Request({8}, 4)), 0u);
  EXPECT_EQ(last_.DeviceNumber, 13);
  EXPECT_EQ(last_.ScsiId, 2);
  EXPECT_EQ(last_.StartingSlotNo, 0);
  EXPECT_EQ(state_.Split.NumberOfGivenDrives, 1);
  EXPECT_EQ(Drives(Entry(state_, 10)), V({9}));
  ASSERT_EQ(Create(10, Request({9}, 6)), 0u);
  EXPECT_EQ(last_.DeviceNumber, 14);
  EXPECT_EQ(last_.ScsiId, 3);
  EXPECT_EQ(last_.ParentDeviceNumber, 10);
  EXPECT_EQ(Entry(state_, 10).VirtualState, kVirtualStateVirtualized);
  EXPECT_EQ(Entry(state_, 13).NumberOfSlots, 5);  // 0-3 and the cleaning slot
  EXPECT_EQ(Entry(state_, 11).ParentDeviceNumber, 3);
}

TEST_F(CreateVirtualLibraryTest, WithoutCleaningSlotCountsStayAsAsked) {
  state_.Context.Table.Devices[3].CleaningTapeSlot = kNoCleaningSlot;
  // The run 0-6 ends before the last slot and would grow to 8 slots if the library had a cleaning
  // slot. Without one the sharing step returns at once, and 7 and 13 add up to the library's 20.
  ASSERT_EQ(Create(3, Request({4}, 7)), 0u);
  ASSERT_EQ(Create(3, Request({5, 6, 7}, 13)), 0u);
  EXPECT_EQ(Entry(state_, 10).NumberOfSlots, 7);
  EXPECT_EQ(Entry(state_, 10).EndingSlotNo, 6);
  EXPECT_EQ(Entry(state_, 10).CleaningTapeSlot, kNoCleaningSlot);
  EXPECT_EQ(Entry(state_, 11).NumberOfSlots, 13);
  EXPECT_EQ(Entry(state_, 11).CleaningTapeSlot, kNoCleaningSlot);
}

// SCSI id 7 is the virtual adapter's own: with 0 to 6 taken the next
// library gets 8; a freed id below is taken first.
TEST_F(CreateVirtualLibraryTest, ScsiIdSkipsTheInitiatorId) {
  for (std::uint16_t id = 0; id < 7; ++id) {
    TesseraDeviceInfo& other = AddDevice(state_, kTypeTapeLibrary);
    other.VirtualState = kVirtualStateVirtual;
    other.ParentDeviceNumber = 99;
    other.ScsiId = id;
  }
  // AssignScsiId only looks and reserves nothing, so the creation that follows gets the same 8.
  EXPECT_EQ(AssignScsiId(state_.Context), 8);
  ASSERT_EQ(Create(3, Request({4}, 5)), 0u);
  EXPECT_EQ(last_.ScsiId, 8);

  // Devices 10 to 16 hold the ids 0 to 6 in order, so device 12 is the one with id 2.
  state_.Context.Table.Devices[12].ScsiId = 40;  // frees id 2
  EXPECT_EQ(AssignScsiId(state_.Context), 2);
}

TEST_F(CreateVirtualLibraryTest, SlotMultipleRoundsOnlyRunsThatLeaveSlots) {
  state_.Context.Table.Devices[3].Reserved130 = 4;
  // 7 is rounded down to 4. The 2 asked for next would round to 0 and is raised to one multiple,
  // 4, which leaves 20 - 4 - 4 = 12 slots for the last call.
  ASSERT_EQ(Create(3, Request({4}, 7)), 0u);
  EXPECT_EQ(last_.NumberOfSlots, 4);
  ASSERT_EQ(Create(3, Request({5}, 2)), 0u);
  EXPECT_EQ(last_.NumberOfSlots, 4);
  EXPECT_EQ(last_.StartingSlotNo, 4);
  // The last one takes exactly what is left.
  ASSERT_EQ(Create(3, Request({6, 7}, 12)), 0u);
  EXPECT_EQ(last_.NumberOfSlots, 12);
  EXPECT_EQ(Entry(state_, 3).VirtualState, kVirtualStateVirtualized);
}

TEST_F(CreateVirtualLibraryTest, FullTableIsRefused) {
  while (state_.Context.Table.NumberOfDevices < kDeviceTableCapacity) AddDevice(state_, 1);
  // The capacity check stands before the limits, so a full table gives this code and not
  // kResultLimitReached.
  EXPECT_EQ(Create(3, Request({4}, 5)), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(state_.Context.Table.NumberOfDevices, kDeviceTableCapacity);
}

// The limits of configuration_limits.h, met by a caller that does not check
// them first: refused with the limit's code, nothing changed, and the
// refusal's text names the limit.
TEST_F(CreateVirtualLibraryTest, BeyondALimitNothingChanges) {
  const struct {
    const char* name;
    std::uint32_t virtual_libraries;
    std::uint32_t sections;
    TesseraDeviceInfo request;
    const char* says;
    bool slots_answered = true;
  } cases[] = {
      {"thirteenth_virtual_library", 12, 10, Request({4}, 5), "at most 12 virtual libraries"},
      {"section_256", 0, 255, Request({4}, 5), "at most 255 device sections"},
      {"only_the_cleaning_slot", 0, 10, Request({4, 5, 6, 7}, 20),
       "only the shared cleaning slot (physical slot 20)"},
      {"slot_count_only_the_changer_lists", 0, 10, Request({4, 5}, 10),
       "library 3 did not answer, so its slot count cannot be confirmed (the changer list says "
       "20)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OpenContext(state_);
    for (int i = 0; i < 3; ++i) AddDevice(state_, 5);
    AddLibrary(state_, {4, 5, 6, 7}, 20, 19);
    state_.Context.Table.SlotCountAnswered[3] = c.slots_answered;
    while (state_.Context.Table.NumberOfDevices < c.sections) AddDevice(state_, 1);
    state_.Context.Table.NumberOfVirtualDevices = c.virtual_libraries;
    state_.Split = SplitState{};
    TesseraDeviceInfo request = c.request;
    if (std::string_view(c.name) == "only_the_cleaning_slot") {
      ASSERT_EQ(Create(3, Request({4, 5, 6}, 19)), 0u);
      request = Request({7}, 1);
    }
    const DeviceTable& table = state_.Context.Table;
    const std::uint32_t devices = table.NumberOfDevices;
    const std::vector<std::uint16_t> drives = Drives(Entry(state_, 3));
    EXPECT_EQ(Create(3, request), kResultLimitReached);
    EXPECT_EQ(table.NumberOfDevices, devices);
    EXPECT_EQ(table.NumberOfVirtualDevices, c.virtual_libraries + (devices > c.sections ? 1 : 0));
    EXPECT_EQ(Drives(Entry(state_, 3)), drives);
    const std::optional<std::string> refusal =
        LimitRefusal(table, *state_.Context.ParentCopy, Drives(request),
                     state_.Split.NextStartingSlot, request.NumberOfSlots);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find(c.says), std::string::npos) << *refusal;
  }
}

}  // namespace
}  // namespace tessera::partcfg
