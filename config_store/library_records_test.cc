// The library records: keys, counting, virtual library records, parent
// records and the deletion of key trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config_store/delete_registry_tree.h"
#include "config_store/library_count.h"
#include "config_store/library_keys.h"
#include "config_store/parent_records.h"
#include "config_store/registry_names.h"
#include "config_store/test_support.h"
#include "config_store/virtual_library_records.h"
#include "platform/registry.h"

namespace tessera {
namespace {

// The helpers write raw values below the library keys, so that the functions under test meet data
// they did not write themselves. Each helper opens its key anew, and machine_ lasts for one test.
class LibraryRecordsTest : public ::testing::Test {
 protected:
  // Creates the key when it is missing, so even a helper that only reads leaves "Library%d"
  // behind. A test that needs the key to be absent must not call it first.
  reg::RegKey Library(unsigned n) {
    reg::RegKey key;
    EXPECT_EQ(CreateLibraryKey(static_cast<std::uint16_t>(n), &key), 0u);
    return key;
  }
  reg::RegKey Parent(unsigned n) {
    reg::RegKey key;
    EXPECT_EQ(reg::CreateKey(Library(n), kParentLibraryKey, &key), 0u);
    return key;
  }
  // Stores the bytes of the struct as they lie in memory. It leaves "NoOfLibrariesCreated" alone,
  // so a test has to set that count itself.
  void PutRecord(unsigned n, unsigned m, std::uint16_t device) {
    TesseraDeviceInfo record{};
    record.DeviceNumber = device;
    record.VirtualState = kVirtualStateVirtual;
    ASSERT_EQ(reg::SetValue(Library(n), VirtualLibraryValueName(m), reg::REG_BINARY,
                            {reinterpret_cast<const std::uint8_t*>(&record), sizeof record}),
              0u);
  }
  // The record is zeroed first, so after a failed query it holds no leftovers; the caller has to
  // look at *error.
  TesseraDeviceInfo GetRecord(unsigned n, unsigned m, DWORD* error) {
    TesseraDeviceInfo record{};
    DWORD type, size = sizeof record;
    *error = reg::QueryValue(Library(n), VirtualLibraryValueName(m), &type, &record, &size);
    return record;
  }
  void PutDrives(unsigned n, std::string_view text) {
    // The size leaves out a terminator, so readers of the list must not count on finding one.
    ASSERT_EQ(reg::SetValue(Parent(n), kReservedDrivesValue, reg::REG_SZ,
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
              0u);
  }

  testing::StoreMachine machine_;
};

TEST_F(LibraryRecordsTest, CountLibrariesStopsAtTheFirstMissingNumber) {
  std::uint16_t count = 99;
  EXPECT_EQ(CountLibraries(&count), 0u);
  EXPECT_EQ(count, 0);
  // "Library1" alone is hidden by the gap at 0 and gives a count of 0. Once "Library0" exists as
  // well, both are counted.
  Library(1);
  EXPECT_EQ(CountLibraries(&count), 0u);
  EXPECT_EQ(count, 0);
  Library(0);
  EXPECT_EQ(CountLibraries(&count), 0u);
  EXPECT_EQ(count, 2);
}

// Libraries 0 and 2 hold 2 and 3, and library 1 has a key but no value, so the total is 5.
TEST_F(LibraryRecordsTest, CountAllVirtualLibrariesAddsTheCountsThatRead) {
  ASSERT_EQ(reg::SetDword(Library(0), kNoOfLibrariesCreatedValue, 2), 0u);
  Library(1);  // no count: adds nothing
  ASSERT_EQ(reg::SetDword(Library(2), kNoOfLibrariesCreatedValue, 3), 0u);
  std::uint32_t total = 0;
  EXPECT_EQ(CountAllVirtualLibraries(&total), 0u);
  EXPECT_EQ(total, 5u);
  std::uint16_t count = 0;
  // A library without the value and a library without a key give the same error, so a caller
  // cannot tell them apart by it.
  EXPECT_EQ(ReadVirtualLibraryCount(1, &count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadVirtualLibraryCount(3, &count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadVirtualLibraryCount(2, &count), 0u);
  EXPECT_EQ(count, 3);
}

// The stored count is 3 but record 1 is missing. The reader closes the gap: device 6 from record 2
// lands in records[1], so a position in the result is not the record's number.
TEST_F(LibraryRecordsTest, MissingRecordIsSkippedByReadersAndByTheParentUpdate) {
  ASSERT_EQ(reg::SetDword(Library(0), kNoOfLibrariesCreatedValue, 3), 0u);
  PutRecord(0, 0, 5);
  PutRecord(0, 2, 6);
  TesseraDeviceInfo records[3] = {};
  std::uint16_t count = 0;
  EXPECT_EQ(ReadVirtualLibraries(0, records, &count), 0u);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(records[0].DeviceNumber, 5);
  EXPECT_EQ(records[1].DeviceNumber, 6);

  SetVirtualLibrariesParent(0, 3, 9);
  DWORD error;
  EXPECT_EQ(GetRecord(0, 0, &error).ParentDeviceNumber, 9);
  EXPECT_EQ(GetRecord(0, 2, &error).ParentDeviceNumber, 9);
  // The parent update must not create the missing record while it sets the parent of its
  // neighbours.
  GetRecord(0, 1, &error);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(LibraryRecordsTest, RecordsAreReadIntoTheRoomGivenOnly) {
  // The stored count is far beyond the records that exist, so it is the size of the span that has
  // to limit the read.
  ASSERT_EQ(reg::SetDword(Library(0), kNoOfLibrariesCreatedValue, 0xFFFFFFFF), 0u);
  for (unsigned m = 0; m < 4; ++m) PutRecord(0, m, static_cast<std::uint16_t>(m));
  TesseraDeviceInfo records[3] = {};
  std::uint16_t count = 0;
  EXPECT_EQ(ReadVirtualLibraries(0, std::span(records, 2), &count), 0u);
  EXPECT_EQ(count, 2);
  // The array has one entry more than the span given. It must stay zero, which shows that nothing
  // was written past the span.
  EXPECT_EQ(records[2].DeviceNumber, 0);
  EXPECT_EQ(ReadVirtualLibraries(0, std::span<TesseraDeviceInfo>(), &count), 487u);
}

TEST_F(LibraryRecordsTest, RecordsOfOtherSizes) {
  ASSERT_EQ(reg::SetDword(Library(0), kNoOfLibrariesCreatedValue, 2), 0u);
  // In little-endian order these bytes are 7 and 1, the first two 16-bit fields. The rest of the
  // record is not stored.
  std::uint8_t shorter[4] = {7, 0, 1, 0};
  // Longer than a record: it is left out instead of being cut, so only one record is counted.
  std::uint8_t longer[313] = {8};
  ASSERT_EQ(reg::SetValue(Library(0), "VirtualLibrary0", reg::REG_BINARY, shorter), 0u);
  ASSERT_EQ(reg::SetValue(Library(0), "VirtualLibrary1", reg::REG_BINARY, longer), 0u);
  TesseraDeviceInfo records[2];
  // The fill makes the padding visible: without it, a VirtualState of 0 could simply be what the
  // array held before.
  std::memset(records, 0xAA, sizeof records);
  std::uint16_t count = 0;
  EXPECT_EQ(ReadVirtualLibraries(0, records, &count), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(records[0].DeviceNumber, 7);
  EXPECT_EQ(records[0].Board, 1);
  EXPECT_EQ(records[0].VirtualState, 0);  // padded with zeros
}

// One stored list with the error, the count and the last drive a read must give. An empty text
// here means that no value is stored at all.
struct ParentDrivesCase {
  const char* name;
  std::string text;  // empty: no value
  DWORD error;
  std::uint16_t count;
  std::uint16_t last;  // the last drive read
};

void PrintTo(const ParentDrivesCase& c, std::ostream* os) { *os << c.name; }

class ParentDrivesTest : public LibraryRecordsTest,
                         public ::testing::WithParamInterface<ParentDrivesCase> {};

TEST_P(ParentDrivesTest, ReadsTheStoredList) {
  const ParentDrivesCase& c = GetParam();
  // The key is created in every case, so that "missing" tests a missing value and not a missing
  // key.
  Parent(0);
  if (!c.text.empty()) PutDrives(0, c.text);
  std::uint16_t drives[kMaxDrives];
  // The fill tells apart the entries the reader clears after a success, which become 0, from those
  // it leaves alone after a failure, which stay 0xFFFF.
  std::memset(drives, 0xFF, sizeof drives);
  std::uint16_t count = 99;
  EXPECT_EQ(ReadParentDrives(0, &count, drives), c.error);
  EXPECT_EQ(count, c.count);
  if (c.count > 0) {
    EXPECT_EQ(drives[c.count - 1], c.last);
    // A full list of 32 has no entry after the last one to look at.
    if (c.count < kMaxDrives) {
      EXPECT_EQ(drives[c.count], 0);  // cleared
    }
  } else {
    EXPECT_EQ(drives[0], 0xFFFF);  // untouched
  }
}

std::string Repeat(std::string_view item, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += (i ? "," : "") + std::string(item);
  return text;
}

// Forty one-digit items take 79 characters, so the text is read and only the first 32 drives are
// kept. Thirty-four two-digit items take 68 digits and 33 commas, 101 characters, and the read
// fails with no drives at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParentDrivesTest,
    ::testing::Values(ParentDrivesCase{"three", "3,4,7", 0, 3, 7},
                      ParentDrivesCase{"missing", "", ERROR_FILE_NOT_FOUND, 0, 0},
                      ParentDrivesCase{"forty_one_digit", Repeat("5", 40), 0, 32, 5},
                      ParentDrivesCase{"over_100_characters", Repeat("12", 34), ERROR_MORE_DATA, 0,
                                       0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibraryRecordsTest, ParentDrivesWrittenBackAreTheSameTextWithoutTerminator) {
  PutDrives(0, "3,4,7");
  std::uint16_t drives[kMaxDrives] = {};
  std::uint16_t count = 0;
  ASSERT_EQ(ReadParentDrives(0, &count, drives), 0u);
  ASSERT_EQ(WriteParentDrives(0, count, drives), 0u);
  char stored[16] = {};
  DWORD type = 0, size = sizeof stored;
  ASSERT_EQ(reg::QueryValue(Parent(0), kReservedDrivesValue, &type, stored, &size), 0u);
  EXPECT_EQ(type, reg::REG_SZ);
  // Built from the stored size, so a terminator written along with the text would make the strings
  // differ.
  EXPECT_EQ(std::string(stored, size), "3,4,7");
}

TEST_F(LibraryRecordsTest, ParentDeviceNumberAndSerial) {
  std::uint16_t number = 99;
  EXPECT_EQ(ReadParentDeviceNumber(0, &number), ERROR_FILE_NOT_FOUND);
  // The refused write must leave no key behind; the parent key appears only through the call to
  // Parent below.
  EXPECT_EQ(WriteParentDeviceNumber(0, 5), ERROR_FILE_NOT_FOUND);  // never creates
  Parent(0);
  ASSERT_EQ(WriteParentDeviceNumber(0, 5), 0u);
  DWORD stored = 0;
  ASSERT_EQ(reg::QueryDword(Parent(0), kDeviceNumberValue, &stored), 0u);
  EXPECT_EQ(stored, 5u);
  EXPECT_EQ(ReadParentDeviceNumber(0, &number), 0u);
  EXPECT_EQ(number, 5);

  char serial[32];
  std::memset(serial, 'x', sizeof serial);
  EXPECT_EQ(ReadParentSerialNumber(0, serial), ERROR_FILE_NOT_FOUND);
  // After a failure the caller's buffer keeps what it held.
  EXPECT_EQ(serial[0], 'x');
  // The array is filled up with zeros after the text, which is why the serial number can be
  // compared as a string here.
  char bytes[32] = "LIB0000042";
  ASSERT_EQ(reg::SetValue(Parent(0), kSerialNumberValue, reg::REG_BINARY,
                          {reinterpret_cast<const std::uint8_t*>(bytes), sizeof bytes}),
            0u);
  EXPECT_EQ(ReadParentSerialNumber(0, serial), 0u);
  EXPECT_STREQ(serial, "LIB0000042");
}

// The record lies in the library key itself, not in its "ParentLibrary" subkey. A missing library
// and a library without the value both report that nothing was found, and a null target is refused
// with its own error.
TEST_F(LibraryRecordsTest, ParentDeviceInfo) {
  TesseraDeviceInfo record{};
  EXPECT_EQ(ReadParentDeviceInfo(0, nullptr), 12u);
  EXPECT_EQ(ReadParentDeviceInfo(0, &record), ERROR_FILE_NOT_FOUND);
  Library(0);
  EXPECT_EQ(ReadParentDeviceInfo(0, &record), ERROR_FILE_NOT_FOUND);
  TesseraDeviceInfo stored{};
  stored.DeviceNumber = 2;
  stored.VirtualState = kVirtualStateVirtualized;
  ASSERT_EQ(reg::SetValue(Library(0), kParentDeviceInfoValue, reg::REG_BINARY,
                          {reinterpret_cast<const std::uint8_t*>(&stored), sizeof stored}),
            0u);
  ASSERT_EQ(ReadParentDeviceInfo(0, &record), 0u);
  EXPECT_EQ(std::memcmp(&record, &stored, sizeof record), 0);
}

TEST_F(LibraryRecordsTest, DeleteRegistryTreeRemovesEverythingBeneath) {
  reg::RegKey engine;
  ASSERT_EQ(OpenTapeEngineKey(&engine), 0u);
  reg::RegKey deep;
  // Several levels below "Library0" plus a second branch make the deletion go down and come back
  // up. The handles to both branches are still open when the tree is deleted.
  ASSERT_EQ(reg::CreateKey(engine, "Library0\\ParentLibrary\\a\\b", &deep), 0u);
  ASSERT_EQ(reg::SetDword(deep, "x", 1), 0u);
  reg::RegKey other;
  ASSERT_EQ(reg::CreateKey(engine, "Library0\\z", &other), 0u);
  reg::RegKey kept;
  ASSERT_EQ(reg::CreateKey(engine, "Library1", &kept), 0u);

  EXPECT_EQ(DeleteRegistryTree(engine, "Library0"), 0u);
  reg::RegKey gone;
  EXPECT_EQ(reg::OpenKey(engine, "Library0", &gone), ERROR_FILE_NOT_FOUND);
  // The neighbouring key must survive, so the deletion keeps to the name it was given.
  EXPECT_EQ(reg::OpenKey(engine, "Library1", &gone), 0u);
  EXPECT_EQ(DeleteRegistryTree(engine, "Library0"), 0u);  // nothing there
  // An empty name is refused and not taken to mean the engine key itself.
  EXPECT_EQ(DeleteRegistryTree(engine, ""), ERROR_INVALID_PARAMETER);
}

// The subkey with the 64-character name cannot be removed by the deletion. A routine that kept
// taking the first subkey until none was left would never end here; the error has to end it, and
// the long key is still there afterwards.
TEST_F(LibraryRecordsTest, DeleteRegistryTreeStopsAtAnUndeletableSubkey) {
  reg::RegKey engine;
  ASSERT_EQ(OpenTapeEngineKey(&engine), 0u);
  const std::string long_name(64, 'k');
  reg::RegKey key;
  ASSERT_EQ(reg::CreateKey(engine, "Library0\\" + long_name, &key), 0u);
  ASSERT_EQ(reg::CreateKey(engine, "Library0\\z", &key), 0u);
  EXPECT_NE(DeleteRegistryTree(engine, "Library0"), 0u);  // returns, does not loop
  EXPECT_EQ(reg::OpenKey(engine, "Library0\\" + long_name, &key), 0u);
}

}  // namespace
}  // namespace tessera
