/*
 * Checks how device sections in the registry are read into a DeviceProfile, written back and
 * counted, along with the comma-separated drive lists they hold. Tests fill the store through
 * PutText, PutNumber and PutBinary or through WriteDeviceProfile, then look at it through Read,
 * which hands back both the profile and the status. The parsing of "Info" and of drive lists runs
 * from case tables; the other tests build their own sections. Round-trip tests need the reader and
 * the writer to agree on value names and formats.
 */
#include "config_store/device_profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_store/drive_list.h"
#include "config_store/registry_names.h"
#include "config_store/test_support.h"
#include "platform/registry.h"

namespace tessera {
namespace {

using testing::PutBinary;
using testing::PutNumber;
using testing::PutText;

// googletest constructs a new fixture object for each test, so machine_ lives exactly as long as
// one test. The tests count on sections they did not put being absent.
class DeviceProfileTest : public ::testing::Test {
 protected:
  // The profile starts zeroed, so a field that ReadDeviceProfile leaves alone comes back as 0 or
  // as an empty text. It is returned on failure too, which lets a test see what was filled in
  // before the error.
  DeviceProfile Read(std::uint16_t d, std::uint16_t* status) {
    DeviceProfile profile{};
    profile.DeviceNumber = d;
    *status = ReadDeviceProfile(&profile);
    return profile;
  }

  // The names of the section's values as stored (spelling kept).
  std::vector<std::string> ValueNames(unsigned d) {
    reg::RegKey key;
    EXPECT_EQ(
        reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath(DeviceSectionName(d)), &key),
        0u);
    std::vector<std::string> names;
    std::string name;
    DWORD type;
    // Asks for index 0, 1, 2 and so on until EnumValue returns an error, which is taken as the end
    // of the values.
    for (DWORD i = 0; reg::EnumValue(key, i, &name, &type) == 0; ++i) names.push_back(name);
    return names;
  }

  testing::StoreMachine machine_;
};

// One "Info" text with the status and fields a read must give. For a malformed text, board and
// type are what was parsed before the failure.
struct InfoCase {
  const char* name;
  const char* info;  // null: no "Info" value
  std::uint16_t status;
  std::uint16_t board, type;
  const char* description;
};

class ReadInfoTest : public DeviceProfileTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(ReadInfoTest, ParsesInfo) {
  const InfoCase& c = GetParam();
  // Stored in every case, so that a slot of 0 further down proves the reader stopped at "Info" and
  // not that the value was missing.
  PutNumber(0, "CleaningTapeSlot", 3);
  if (c.info != nullptr) PutText(0, "Info", c.info);
  std::uint16_t status = 0;
  DeviceProfile profile = Read(0, &status);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(profile.Board, c.board);
  EXPECT_EQ(profile.Type, c.type);
  EXPECT_STREQ(profile.Description, c.description);
  // Nothing past "Info" is read unless it parses.
  EXPECT_EQ(profile.CleaningTapeSlot, c.status == 0 ? 3 : 0);
}

// googletest finds this overload through the namespace of InfoCase and prints the case name in
// failure messages instead of the bytes of the struct.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

// "five_fields" lacks the description, so it is malformed although board 1 and type 17 were
// already taken. Blanks vanish inside the description too: "ACME LIB 1" becomes "ACMELIB1". The
// text to be cut has 43 characters, 40 digits and "XYZ", of which 39 are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInfoTest,
    ::testing::Values(InfoCase{"missing", nullptr, kSectionNoInfo, 0, 0, ""},
                      InfoCase{"five_fields", "board-1,bus-0,scsiid-4,lun-0,type-17",
                               kSectionInfoMalformed, 1, 17, ""},
                      InfoCase{"blanks_removed",
                               "board-1, bus-0, scsiid-4, lun-0, type-17, ACME LIB 1", 0, 1, 17,
                               "ACMELIB1"},
                      InfoCase{"description_cut_to_39",
                               "board-2,bus-0,scsiid-4,lun-0,type-5,"
                               "0123456789012345678901234567890123456789XYZ",
                               0, 2, 5, "012345678901234567890123456789012345678"},
                      InfoCase{"garbage", "hello", kSectionInfoMalformed, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Sections 0 and 1 both store reserved drives and a bar code setting, but only the one with type
// 17 yields them. The type 5 section must show the zeros the profile started with.
TEST_F(DeviceProfileTest, DriveListsAndLibrarySettingsOnlyForTapeLibraries) {
  PutText(0, "Info", "board-0,bus-0,scsiid-1,lun-0,type-5,DRIVE");
  PutText(0, "ReservedDrives", "3,4");
  PutNumber(0, "BarCodeInstall", 1);
  PutText(1, "Info", "board-0,bus-0,scsiid-2,lun-0,type-17,LIB");
  PutText(1, "ReservedDrives", "3,4");
  PutText(1, "UnReservedDrives", "5");
  PutNumber(1, "BarCodeInstall", 1);
  // This number needs more than 16 bits, so a read through a narrower type would be noticed.
  PutNumber(1, "DisabledDrives", 0x12345678);
  std::uint16_t status;
  DeviceProfile drive = Read(0, &status);
  EXPECT_EQ(drive.NumberOfReservedDrives, 0);
  EXPECT_EQ(drive.BarCodeInstall, 0);
  DeviceProfile library = Read(1, &status);
  EXPECT_EQ(library.NumberOfReservedDrives, 2);
  EXPECT_EQ(library.ReservedDrives[1], 4);
  EXPECT_EQ(library.NumberOfUnReservedDrives, 1);
  EXPECT_EQ(library.UnReservedDrives[0], 5);
  EXPECT_EQ(library.BarCodeInstall, 1);
  EXPECT_EQ(library.DisabledDrives, 0x12345678u);
}

struct ListCase {
  const char* name;
  std::string text;
  std::uint16_t count;
  std::vector<std::uint16_t> first;  // the leading entries expected
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Both ends are included: Numbers(0, 32) gives 33 items. The comma goes before each item but the
// first, so none trails.
std::string Numbers(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i == from ? "" : ",") + std::to_string(i);
  return text;
}

// Both ends are included here too. The counter has 16 bits, so `to` must stay below 65535 for the
// loop to end.
std::vector<std::uint16_t> Range(std::uint16_t from, std::uint16_t to) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class DriveListTest : public DeviceProfileTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DriveListTest, ReadsReservedDrives) {
  const ListCase& c = GetParam();
  PutText(0, "ReservedDrives", c.text);
  std::uint16_t list[kMaxDrives] = {};
  // Starts at a number no case expects, so a count that is never set fails even for the empty
  // list.
  std::uint16_t count = 99;
  EXPECT_EQ(ReadDriveList(0, list, &count, true), 0);
  EXPECT_EQ(count, c.count);
  for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(list[i], c.first[i]) << i;
}

// An empty item keeps its place: "3,,7" gives 3, 0, 7, where the 0 is what the array held before.
// A trailing comma adds no item. Of 33 numbers the first 32 are taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveListTest,
    ::testing::Values(ListCase{"three", "3,4,7", 3, {3, 4, 7}}, ListCase{"empty", "", 0, {0}},
                      ListCase{"empty_item", "3,,7", 3, {3, 0, 7}},
                      ListCase{"trailing_comma", "3,4,", 2, {3, 4, 0}},
                      ListCase{"thirty_three", Numbers(0, 32), 32, Range(0, 31)},
                      // 127 characters: more than a list is composed in, read whole.
                      ListCase{"longer_than_composed", Numbers(100, 131), 32, Range(100, 131)}),
    [](const auto& info) { return std::string(info.param.name); });

// Sections 0, 1, 2 and 4 exist, so the count is 3 and section 4 is not seen. The text "x" is no
// valid "Info", which shows that counting does not need it to parse.
TEST_F(DeviceProfileTest, CountDevicesStopsAtTheFirstGap) {
  for (unsigned d : {0u, 1u, 2u, 4u}) PutText(d, "Info", "x");
  std::uint16_t count = 0;
  EXPECT_EQ(CountDevices(&count), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(DeviceProfileTest, WriteSkipsUnsetValuesAndKeepsTheSectionsOwn) {
  PutNumber(0, "CleaningTapeSlot", 7);
  // The profile written below has no unreserved drives; this stored list must survive the write
  // and read back as one drive.
  PutText(0, "UnReservedDrives", "9");
  DeviceProfile profile{};
  profile.DeviceNumber = 0;
  profile.Type = kTypeTapeLibrary;
  std::strcpy(profile.Description, "LIB");
  // This marker means "leave the stored slot alone", so the 7 put above must still be there
  // afterwards.
  profile.CleaningTapeSlot = kNoCleaningSlot;
  profile.DefaultBlockFactor = 0;
  ASSERT_EQ(WriteDeviceProfile(profile), 0);
  std::uint16_t status;
  DeviceProfile read = Read(0, &status);
  EXPECT_EQ(read.CleaningTapeSlot, 7);
  EXPECT_EQ(read.DefaultBlockFactor, 0);
  EXPECT_EQ(read.NumberOfUnReservedDrives, 1);
}

TEST_F(DeviceProfileTest, ReadShotsAreReadInCapitalsAndWrittenInMixedCase) {
  PutText(0, "Info", "board-0,bus-0,scsiid-1,lun-0,type-5,DRIVE");
  PutNumber(0, "READSHOTS", 12);
  std::uint16_t status;
  DeviceProfile profile = Read(0, &status);
  ASSERT_EQ(profile.ReadShots, 12);
  reg::RegKey engine;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), kTapeEngineKeyPath, &engine), 0u);
  // Registry value names ignore case and keep their first spelling, so writing over "READSHOTS"
  // would not change it. Deleting the section first makes the writer's own spelling visible.
  ASSERT_EQ(reg::DeleteKey(engine, "DEVICE0"), 0u);
  ASSERT_EQ(WriteDeviceProfile(profile), 0);
  std::vector<std::string> names = ValueNames(0);
  EXPECT_NE(std::find(names.begin(), names.end(), "ReadShots"), names.end());
  EXPECT_EQ(Read(0, &status).ReadShots, 12);
}

TEST_F(DeviceProfileTest, WrittenLibraryReadsBackTheSame) {
  DeviceProfile profile{};
  profile.DeviceNumber = 3;
  profile.Board = 1;
  profile.Bus = 2;
  profile.ScsiId = 3;
  profile.Lun = 4;
  profile.Type = kTypeTapeLibrary;
  profile.ReadShots = 5;
  profile.WriteShots = 6;
  std::strcpy(profile.Description, "ACMETape4000");
  profile.NumberOfReservedDrives = 3;
  profile.ReservedDrives[0] = 10;
  profile.ReservedDrives[1] = 0;
  // 0 and 65535 are the ends of the 16-bit range, so the list text has to carry one-digit and
  // five-digit numbers.
  profile.ReservedDrives[2] = 65535;
  profile.NumberOfUnReservedDrives = 1;
  profile.UnReservedDrives[0] = 4;
  profile.CleaningTapeSlot = 0;
  profile.DefaultBlockFactor = 64;
  profile.DisabledDrives = 0xFFFFFFFF;
  profile.BarCodeInstall = 1;
  profile.SetBarCodeTapeToBlank = 1;
  profile.SetAutoCleaningTime = 30;
  // Exactly 32 characters are copied without the terminator, so the serial number has to be
  // handled as bytes of fixed length and not as a text.
  std::memcpy(profile.SerialNumber, "0123456789abcdefghijklmnopqrstuv", 32);
  for (int i = 0; i < 8; ++i) profile.WorldWideID[i] = static_cast<std::uint8_t>(0xF0 + i);
  ASSERT_EQ(WriteDeviceProfile(profile), 0);
  std::uint16_t status;
  DeviceProfile read = Read(3, &status);
  ASSERT_EQ(status, 0);
  // Comparing the whole struct catches any field the writer or the reader drops, including ones
  // not set above.
  EXPECT_EQ(std::memcmp(&read, &profile, sizeof profile), 0);
}

TEST_F(DeviceProfileTest, ShortSerialNumberDoesNotShortenTheWorldWideId) {
  PutText(0, "Info", "board-0,bus-0,scsiid-1,lun-0,type-17,LIB");
  PutBinary(0, "SerialNumber", "AB", 2);
  // Only the last byte is set: if the serial number's length of 2 limited this read as well, byte
  // 7 would come back as 0.
  const std::uint8_t wwid[8] = {0, 0, 0, 0, 0, 0, 0, 7};
  PutBinary(0, "WorldWideID", wwid, sizeof wwid);
  std::uint16_t status;
  DeviceProfile profile = Read(0, &status);
  EXPECT_EQ(profile.WorldWideID[7], 7);
  EXPECT_EQ(profile.SerialNumber[1], 'B');
}

TEST_F(DeviceProfileTest, EveryFailedWriteIsReported) {
  PutText(0, "Info", "old");
  DeviceProfile profile{};
  profile.Type = kTypeTapeLibrary;
  profile.NumberOfReservedDrives = 1;
  profile.BarCodeInstall = 1;
  profile.CleaningTapeSlot = 2;
  profile.DefaultBlockFactor = kNoDefaultBlockFactor;
  // From the k-th write on every write is refused: until k passes the last
  // write, the writer must say so.
  int k = 0;
  // Each pass lets k writes through and refuses the rest. The first pass that succeeds has k equal
  // to the number of writes made, which the check after the loop relies on.
  for (;; ++k) {
    reg::InjectWriteFailureForTesting(k, ERROR_ACCESS_DENIED, -1);
    std::uint16_t result = WriteDeviceProfile(profile);
    // Switched off before the checks, so that a failed ASSERT cannot leave the refusal on for
    // later tests.
    reg::InjectWriteFailureForTesting(0, 0);
    if (result == 0) break;
    EXPECT_EQ(result, kSectionNotWritten) << k;
    ASSERT_LT(k, 100);
  }
  EXPECT_GE(k, 6);  // Info, drives, bar code, cleaning slot, serial, identifier
}

TEST_F(DeviceProfileTest, DriveListThatWouldNotFitIsRefused) {
  std::uint16_t list[kMaxDrives];
  for (std::uint16_t i = 0; i < kMaxDrives; ++i) list[i] = static_cast<std::uint16_t>(100 + i);
  EXPECT_NE(WriteDriveList(0, list, kMaxDrives, true), 0);  // 32 * 4 - 1 characters
  // 25 numbers of three digits and 24 commas make 99 characters, the longest text allowed.
  EXPECT_EQ(WriteDriveList(0, list, 25, true), 0);          // 99 characters
  std::uint16_t read[kMaxDrives] = {};
  std::uint16_t count = 0;
  ReadDriveList(0, read, &count, true);
  EXPECT_EQ(count, 25);
  EXPECT_EQ(read[24], 124);
}

}  // namespace
}  // namespace tessera
