// The exports of libpartcfg.so against the real registry: the context is
// loaded from the device sections and saved back.
#include "config_api/partcfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_api/configuration_limits.h"
#include "config_api/result_codes.h"
#include "config_api/test_machine.h"
#include "config_store/device_info.h"
#include "config_store/registry_names.h"
#include "platform/registry.h"
#include "testing/machine_root.h"

namespace tessera::partcfg {
namespace {

using testing::ExportTapeEngine;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed lookup
// the caller goes on with a zeroed record, and the message names the device.
TesseraDeviceInfo Device(std::uint32_t n) {
  TesseraDeviceInfo info{};
  EXPECT_EQ(PARTCFGGetDeviceInfo(n, &info), 0u) << n;
  return info;
}

// On success the call overwrites the request with the new record, which is dropped here; tests
// read it back through Device. The list must fit the record's Drives field.
std::uint32_t Create(std::uint32_t library, std::initializer_list<std::uint16_t> drives,
                     std::uint16_t slots) {
  TesseraDeviceInfo request{};
  request.NumberOfDrives = static_cast<std::uint16_t>(drives.size());
  std::copy(drives.begin(), drives.end(), request.Drives);
  request.NumberOfSlots = slots;
  return PARTCFGCreateVirtualLibrary(library, &request);
}

// Two pointers in braces select the vector's iterator-range constructor, since pointers do not
// convert to 16-bit elements.
std::vector<std::uint16_t> Drives(const TesseraDeviceInfo& d) {
  return {d.Drives, d.Drives + d.NumberOfDrives};
}

class PartcfgTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.Start(); }

  // Declared before machine_, so it is built first and destroyed last: the machine lives entirely
  // within this root.
  tessera::testing::ScopedMachineRoot root_;
  testing::ExampleMachine machine_;
};

std::uint32_t SlotCountAnswered(std::uint32_t n) {
  // 99 is no answer the call can give, so an output left unwritten shows.
  std::uint32_t answered = 99;
  EXPECT_EQ(PARTCFGGetSlotCountAnswered(n, &answered), 0u) << n;
  return answered;
}

TEST_F(PartcfgTest, InitializeLoadsTheDevices) {
  ASSERT_EQ(PARTCFGInitialize(), 0u);
  std::uint32_t count = 0;
  EXPECT_EQ(PARTCFGGetNoOfDevices(&count), 0u);
  // Devices 0 to 9, so the first virtual library made in these tests is number 10.
  EXPECT_EQ(count, 10u);
  const TesseraDeviceInfo a = Device(3);
  EXPECT_EQ(a.Type, kTypeTapeLibrary);
  EXPECT_EQ(Drives(a), std::vector<std::uint16_t>({4, 5, 6, 7}));
  EXPECT_EQ(a.NumberOfSlots, 20);
  EXPECT_EQ(a.CleaningTapeSlot, 19);
  EXPECT_EQ(Device(9).Type, kTypeFlaggedTapeLibrary);
  EXPECT_EQ(SlotCountAnswered(3), 1u);
  EXPECT_EQ(SlotCountAnswered(8), 1u);
  EXPECT_EQ(SlotCountAnswered(9), 0u) << "nothing answers for the flagged library";
  EXPECT_EQ(SlotCountAnswered(4), 0u) << "a drive";
  std::uint32_t answered = 99;
  // Number 10 is one past the last device. The failed lookup still stores 0 over the 99.
  EXPECT_EQ(PARTCFGGetSlotCountAnswered(10, &answered), kResultDeviceNotFound);
  EXPECT_EQ(answered, 0u);
  EXPECT_EQ(PARTCFGGetSlotCountAnswered(3, nullptr), kResultNoRecord);
}

// Without an answer from the library, its slot count is only the changer
// list's: no split of it is made, and nothing is written.
TEST(PartcfgSlotCountTest, AnUnansweredLibraryIsNotSplitAndNothingIsWritten) {
  tessera::testing::ScopedMachineRoot root;
  // Writes the registry but starts no ExampleMachine, so no library is there to answer.
  testing::WriteExampleMachine();
  const std::string before = ExportTapeEngine();
  ASSERT_EQ(PARTCFGInitialize(), 0u);
  EXPECT_EQ(SlotCountAnswered(3), 0u);
  EXPECT_EQ(Device(3).NumberOfSlots, 20) << "the changer list's";
  EXPECT_EQ(Create(3, {4, 5}, 10), kResultLimitReached);
  // Taking the whole library at once is refused as well, so the refusal does not depend on how it
  // is divided.
  EXPECT_EQ(Create(3, {4, 5, 6, 7}, 20), kResultLimitReached);
  EXPECT_EQ(Create(8, {1, 2}, 10), kResultOtherLibrarySplit) << "the refused split is begun";
  std::uint32_t count = 0;
  PARTCFGGetNoOfDevices(&count);
  EXPECT_EQ(count, 10u);
  // A refused call may begin a split, but that does not count as a change, so there is nothing to
  // save.
  EXPECT_EQ(PARTCFGClose(), 0u);
  EXPECT_EQ(ExportTapeEngine(), before);
}

// A library that answers with fewer slots than the changer list says is
// split by its own count.
TEST(PartcfgSlotCountTest, TheLibrarysOwnSmallerCountDecides) {
  tessera::testing::ScopedMachineRoot root;
  testing::ExampleMachine machine;
  // The library answers with 12 slots, where the changer list says 20.
  machine.Start(12);
  ASSERT_EQ(PARTCFGInitialize(), 0u);
  EXPECT_EQ(SlotCountAnswered(3), 1u);
  EXPECT_EQ(Device(3).NumberOfSlots, 12);
  EXPECT_EQ(Create(3, {4, 5, 6, 7}, 20), kResultTooManySlots);
  // 13 is one more than the library's own count. The two requests of 6 below then use up exactly
  // 12 slots and, with two drives each, the four drives, which completes the split.
  EXPECT_EQ(Create(3, {4, 5}, 13), kResultTooManySlots);
  ASSERT_EQ(Create(3, {4, 5}, 6), 0u);
  ASSERT_EQ(Create(3, {6, 7}, 6), 0u);
  EXPECT_EQ(Device(3).VirtualState, kVirtualStateVirtualized);
  // Slots are numbered from 0 across the physical library: the first virtual library takes 6, so
  // the second starts at 6 and ends at 6 + 6 - 1 = 11.
  EXPECT_EQ(Device(11).EndingSlotNo, 11);
}

// Libraries without drives, or only of a flagged model, are no library to
// split; the context is open all the same.
TEST(PartcfgInitializeTest, NoLibraryWithDrives) {
  for (const std::uint16_t type : {kTypeTapeLibrary, kTypeFlaggedTapeLibrary}) {
    SCOPED_TRACE(type);
    // A fresh root for each pass keeps the sections of the first type out of the second.
    tessera::testing::ScopedMachineRoot root;
    testing::WriteChangerList();
    if (type == kTypeTapeLibrary) {
      testing::WriteSection({0, 17, 3, "TESSERA TESTLIB-A", {}, 19});
    } else {
      // This library does have a drive, so it is its type that rules it out.
      testing::WriteSection({0, 17, 3, "TESSERA FLAGGED", {1}, 9});
    }
    testing::WriteSection({1, 1, 4, "TAPE DRIVE"});
    // This result leaves the context open, which is why the count and the record can be read
    // below.
    EXPECT_EQ(PARTCFGInitialize(), kResultNoLibrary);
    std::uint32_t count = 0;
    PARTCFGGetNoOfDevices(&count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Device(0).Type, type);
  }
}

TEST(PartcfgInitializeTest, NoDeviceSection) {
  tessera::testing::ScopedMachineRoot root;
  EXPECT_EQ(PARTCFGInitialize(), kResultNoValidDevice);
}

TEST_F(PartcfgTest, CloseWithoutChangeWritesNothingAndKeepsTheContext) {
  const std::string before = ExportTapeEngine();
  ASSERT_EQ(PARTCFGInitialize(), 0u);
  // One drive with all 20 slots would leave drives 5, 6 and 7 without any slot.
  EXPECT_EQ(Create(3, {4}, 20), kResultDrivesAndSlotsApart);  // a refusal changes nothing
  EXPECT_EQ(PARTCFGClose(), 0u);
  EXPECT_EQ(ExportTapeEngine(), before);
  // Still answered after the close, because a close without changes does not release the table.
  EXPECT_EQ(Device(3).NumberOfSlots, 20);
}

TEST_F(PartcfgTest, AnAbandonedContextIsNeverSaved) {
  const std::string before = ExportTapeEngine();
  ASSERT_EQ(PARTCFGInitialize(), 0u);
  ASSERT_EQ(Create(3, {4, 5, 6, 7}, 20), 0u);
  ASSERT_EQ(PARTCFGInitialize(), 0u);  // a new context discards the change
  EXPECT_EQ(Device(3).VirtualState, kVirtualStateOrdinary);
  EXPECT_EQ(ExportTapeEngine(), before);
}

// The worked example saved, loaded again, and deleted again: the tape
// engine's key is as it was before the split.
TEST_F(PartcfgTest, SplitIsSavedLoadedAndUndone) {
  const std::string before = ExportTapeEngine();
  ASSERT_EQ(PARTCFGInitialize(), 0u);
  ASSERT_EQ(Create(3, {4, 5}, 10), 0u);
  // Uses up the remaining two drives and ten slots, so the split is complete before it is saved.
  ASSERT_EQ(Create(3, {6, 7}, 10), 0u);
  const TesseraDeviceInfo made10 = Device(10);
  const TesseraDeviceInfo made11 = Device(11);
  EXPECT_EQ(made10.Board, 2);
  ASSERT_EQ(PARTCFGClose(), 0u);

  reg::RegKey library;
  // The library's key is Library0 although its device number is 3; the two numberings are
  // separate.
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("Library0"), &library),
            0u);
  DWORD created = 0;
  EXPECT_EQ(reg::QueryDword(library, "NoOfLibrariesCreated", &created), 0u);
  EXPECT_EQ(created, 2u);
  library.Close();

  ASSERT_EQ(PARTCFGInitialize(), 0u);
  std::uint32_t count = 0;
  PARTCFGGetNoOfDevices(&count);
  ASSERT_EQ(count, 12u);
  EXPECT_EQ(Device(3).VirtualState, kVirtualStateVirtualized);
  EXPECT_EQ(Drives(Device(3)), std::vector<std::uint16_t>({4, 5, 6, 7}));
  const TesseraDeviceInfo loaded10 = Device(10);
  const TesseraDeviceInfo loaded11 = Device(11);
  // Comparing bytes covers the whole record, so a field that saving or loading dropped shows up
  // even though no line here names it.
  EXPECT_EQ(std::memcmp(&loaded10, &made10, sizeof made10), 0);
  EXPECT_EQ(std::memcmp(&loaded11, &made11, sizeof made11), 0);
  EXPECT_EQ(PARTCFGCheckForIncompleteConfiguration(), 1u);

  // Naming 11 removes 10 too, so library 3 has its four drives and 20 slots back before the save.
  EXPECT_EQ(PARTCFGDeleteVirtualLibrary(11), 0u);
  ASSERT_EQ(PARTCFGClose(), 0u);
  // The new export goes through WithoutRestoredDeviceNumbers before it is compared; the earlier
  // one is compared as it was.
  EXPECT_EQ(testing::WithoutRestoredDeviceNumbers(ExportTapeEngine()), before);
}

PartcfgVolumeTagRule Rule(const char* text) {
  PartcfgVolumeTagRule rule{};
  // Copies at most 71 characters into a zeroed record, so the text stays terminated and has zeros
  // after it.
  std::strncpy(rule.Text, text, sizeof rule.Text - 1);
  return rule;
}

std::string RuleOf(std::uint32_t n) {
  PartcfgVolumeTagRule rule;
  // Filled with a letter so that the terminator has to come from the call. Without one, strnlen
  // stops at 72 and the comparison in the test fails.
  std::memset(&rule, 'x', sizeof rule);
  EXPECT_EQ(PARTCFGGetVolumeTagRule(n, &rule), 0u) << n;
  return std::string(rule.Text, strnlen(rule.Text, sizeof rule.Text));
}

// A virtual library's volume-tag rule is kept beside its record: saved,
// loaded, replaced and removed, and the record itself is as it was.
TEST_F(PartcfgTest, VolumeTagRuleIsSavedBesideTheRecordAndRemoved) {
  ASSERT_EQ(PARTCFGInitialize(), 0u);
  ASSERT_EQ(Create(3, {4, 5}, 10), 0u);
  ASSERT_EQ(Create(3, {6, 7}, 10), 0u);
  const TesseraDeviceInfo made10 = Device(10);
  const PartcfgVolumeTagRule range = Rule("LB0001-LB0099");
  ASSERT_EQ(PARTCFGSetVolumeTagRule(10, &range), 0u);
  EXPECT_EQ(RuleOf(10), "LB0001-LB0099");
  EXPECT_EQ(RuleOf(11), "") << "a virtual library without a rule";
  ASSERT_EQ(PARTCFGClose(), 0u);

  reg::RegKey library;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("Library0"), &library),
            0u);
  std::string stored;
  // The value's name ends in the number of the virtual library, so the rules of one physical
  // library lie side by side in its key.
  EXPECT_EQ(reg::QueryString(library, "VolumeTagRule10", &stored), 0u);
  EXPECT_EQ(stored, "LB0001-LB0099");
  // No rule means no value at all, not an empty one.
  EXPECT_NE(reg::QueryString(library, "VolumeTagRule11", &stored), 0u);
  library.Close();

  ASSERT_EQ(PARTCFGInitialize(), 0u);
  EXPECT_EQ(RuleOf(10), "LB0001-LB0099");
  const TesseraDeviceInfo loaded10 = Device(10);
  EXPECT_EQ(std::memcmp(&loaded10, &made10, sizeof made10), 0) << "the record is unchanged";
  const PartcfgVolumeTagRule prefix = Rule("CD");
  ASSERT_EQ(PARTCFGSetVolumeTagRule(11, &prefix), 0u);
  const PartcfgVolumeTagRule none = Rule("");
  ASSERT_EQ(PARTCFGSetVolumeTagRule(10, &none), 0u);
  // This context changed nothing but rules, one set and one removed, and that has to be enough for
  // the close to save.
  ASSERT_EQ(PARTCFGClose(), 0u);

  ASSERT_EQ(PARTCFGInitialize(), 0u);
  EXPECT_EQ(RuleOf(10), "") << "a removed rule is not read back";
  EXPECT_EQ(RuleOf(11), "CD");
  ASSERT_EQ(PARTCFGClose(), 0u);
}

// What the calls refuse, leaving the context as it was.
TEST_F(PartcfgTest, VolumeTagRuleCallsRefuseWhatIsNoRule) {
  const PartcfgVolumeTagRule good = Rule("LB");
  PartcfgVolumeTagRule out{};
  ASSERT_EQ(PARTCFGInitialize(), 0u);
  // Half a split is enough: device 10 takes a rule while drives 6 and 7 are still left in library
  // 3.
  ASSERT_EQ(Create(3, {4, 5}, 10), 0u);
  ASSERT_EQ(PARTCFGSetVolumeTagRule(10, &good), 0u);
  PartcfgVolumeTagRule unterminated;
  // No zero in any of the 72 bytes, so the export itself refuses this one.
  std::memset(unterminated.Text, 'A', sizeof unterminated.Text);
  struct Case {
    const char* name;
    std::uint32_t device;
    const PartcfgVolumeTagRule* rule;
    std::uint32_t result;
  };
  const PartcfgVolumeTagRule backwards = Rule("LB0099-LB0001");
  const PartcfgVolumeTagRule uneven = Rule("LB01-LB0099");
  const PartcfgVolumeTagRule spaced = Rule("L B");
  // 26 letters and 7 digits: terminated well within the field, so it is refused as a rule and not
  // for its missing end.
  const PartcfgVolumeTagRule too_long = Rule("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456");  // 33
  const Case cases[] = {
      {"null", 10, nullptr, kResultNoRecord},
      {"not terminated", 10, &unterminated, ERROR_INVALID_PARAMETER},
      {"a range backwards", 10, &backwards, ERROR_INVALID_PARAMETER},
      {"ends of two lengths", 10, &uneven, ERROR_INVALID_PARAMETER},
      {"a space", 10, &spaced, ERROR_INVALID_PARAMETER},
      {"a tag of 33", 10, &too_long, ERROR_INVALID_PARAMETER},
      {"the physical library", 3, &good, kResultDeviceNotFound},
      {"a drive", 4, &good, kResultDeviceNotFound},
      {"no such device", 200, &good, kResultDeviceNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PARTCFGSetVolumeTagRule(c.device, c.rule), c.result);
    // Read back after every refusal, so a call that cleared or replaced the rule before failing
    // would be caught.
    EXPECT_EQ(RuleOf(10), "LB");
  }
  EXPECT_EQ(PARTCFGGetVolumeTagRule(10, nullptr), kResultNoRecord);
  // Reading follows the same limit as setting: a physical library has no rule to return, not even
  // an empty one.
  EXPECT_EQ(PARTCFGGetVolumeTagRule(3, &out), kResultDeviceNotFound);
}

}  // namespace
}  // namespace tessera::partcfg
