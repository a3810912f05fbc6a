/*
 * Drives the mediakit calls against a machine root that belongs to one test, so a section or
 * record is there only once the test has written it. Most checks write through one call and read
 * back through another, looking at returned codes, lengths and bytes that must stay untouched as
 * well as at values. Absence and refusal are tested beside success, since a caller tells them
 * apart only by the error code or by the default it gets back.
 */
#include "outside/mediakit/mediakit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/registry.h"
#include "testing/machine_root.h"

namespace mediakit {
namespace {

using tessera::ERROR_FILE_NOT_FOUND;
using tessera::ERROR_INVALID_PARAMETER;
using tessera::ERROR_MORE_DATA;

class MediakitTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so this root is set up before the body
  // and gone after it. That lets several tests use DEVICE0 and still expect it to be missing at
  // first.
  tessera::testing::ScopedMachineRoot root_;
};

TEST_F(MediakitTest, ValuesMatchWithoutRegardToCase) {
  ASSERT_EQ(WriteProfileNumber("DEVICE0", "ReadShots", 7, ""), 0u);
  EXPECT_EQ(ReadProfileNumber("device0", "READSHOTS", 0, ""), 7);
  ASSERT_EQ(WriteProfileText("DEVICE0", "Info", "board-1"), 0u);
  char text[16];
  ReadProfileText("DEVICE0", "INFO", "", text, sizeof text, "");
  EXPECT_STREQ(text, "board-1");
}

TEST_F(MediakitTest, TextIsCutToTheBufferAndAbsentTextGivesTheDefault) {
  ASSERT_EQ(WriteProfileText("DEVICE0", "Info", "0123456789"), 0u);
  // Filled with 'x' so that the terminator found below must have been written by the call.
  char text[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(ReadProfileText("DEVICE0", "Info", "", text, sizeof text, ""), 4u);
  EXPECT_STREQ(text, "0123");
  // A default is cut just as a stored text is: five characters into five bytes leave four and the
  // terminator, and the count returned is 4.
  EXPECT_EQ(ReadProfileText("DEVICE0", "Other", "!@!#$", text, sizeof text, ""), 4u);
  EXPECT_STREQ(text, "!@!#");
  ReadProfileText("DEVICE9", "Info", "", text, sizeof text, "");
  EXPECT_STREQ(text, "");
}

TEST_F(MediakitTest, BinaryReadsKeepCapacityAndLeaveBufferWhenAbsent) {
  const std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(WriteProfileBinary("DEVICE0", "SerialNumber", data, sizeof data, ""), 0u);
  std::uint8_t buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // Four is less than the six bytes stored, so four are copied and buffer[4] keeps its 9. A short
  // buffer is no error here, unlike in ReadSettingRecord.
  std::uint32_t length = 4;
  ASSERT_EQ(ReadProfileBinary("DEVICE0", "SerialNumber", buffer, &length, nullptr), 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::memcmp(buffer, data, 4), 0);
  EXPECT_EQ(buffer[4], 9);

  length = sizeof buffer;
  EXPECT_EQ(ReadProfileBinary("DEVICE0", "WorldWideID", buffer, &length, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(length, sizeof buffer);
  EXPECT_EQ(buffer[4], 9);
}

TEST_F(MediakitTest, SectionNamesCannotReachOtherKeysAndOtherStoresAreRefused) {
  EXPECT_EQ(WriteProfileText("..\\Library0", "x", "y"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WriteProfileText("", "x", "y"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WriteProfileNumber("DEVICE0", "x", 1, "other.ini"), ERROR_INVALID_PARAMETER);
  // A read has no error code to return, so the refused store shows only as the default, 42.
  EXPECT_EQ(ReadProfileNumber("DEVICE0", "x", 42, "other.ini"), 42);
  tessera::reg::RegKey engine;
  // Looks beside the engine key to make sure that the refused name created nothing there.
  EXPECT_NE(tessera::reg::OpenKey(tessera::reg::RegKey::LocalMachine(),
                                  "SOFTWARE\\Quarrix\\Stellan\\Base\\Library0", &engine),
            0u);
}

TEST_F(MediakitTest, ProbeTellsWhetherASectionExists) {
  std::uint32_t values = 99;
  EXPECT_NE(ProbeProfileSection("DEVICE0", &values), 0u);
  ASSERT_EQ(WriteProfileNumber("DEVICE0", "a", 1, ""), 0u);
  ASSERT_EQ(WriteProfileNumber("DEVICE0", "b", 2, ""), 0u);
  EXPECT_EQ(ProbeProfileSection("DEVICE0", &values), 0u);
  EXPECT_EQ(values, 2u);
}

TEST_F(MediakitTest, DeviceSharingRecordRoundTrips) {
  std::uint8_t info[52];
  EXPECT_EQ(QuerySetting(kSettingDeviceSharing, info), ERROR_FILE_NOT_FOUND);

  DeviceSharingSettings settings{};
  settings.DetectSharedDevices = 1;
  ASSERT_EQ(WriteSettingRecord(kSettingDeviceSharing, &settings, sizeof settings), 0u);
  ASSERT_EQ(QuerySetting(kSettingDeviceSharing, info), 0u);
  SettingInfo about;
  std::memcpy(&about, info, sizeof about);
  EXPECT_EQ(about.RecordLength, 76u);

  std::uint8_t record[76];
  std::uint32_t length = sizeof record;
  ASSERT_EQ(ReadSettingRecord(0, kSettingDeviceSharing, record, &length), 0u);
  std::uint32_t field;
  // Offset 24 is DetectSharedDevices. The bytes are copied out because a byte array need not be
  // aligned for a 32-bit read.
  std::memcpy(&field, record + 24, 4);
  EXPECT_EQ(field, 1u);

  length = 20;
  EXPECT_EQ(ReadSettingRecord(0, kSettingDeviceSharing, record, &length), ERROR_MORE_DATA);
  EXPECT_EQ(ReadSettingRecord(1, kSettingDeviceSharing, record, &length), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace mediakit
