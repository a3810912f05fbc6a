/*
 * Checks the in-place serial number rewrite by its results, its effect on the bytes around it and
 * its trace output. One test compares whole 32-byte fields over a table of cases, one runs inside
 * a full record, one passes null, and the last sets up a trace level in a scoped registry and
 * captures stdout.
 */
#include "config_store/device_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config_store/trace_log.h"
#include "platform/registry.h"
#include "testing/machine_root.h"

namespace tessera {
namespace {

std::string Serial(const char (&bytes)[32]) { return std::string(bytes, 32); }

TEST(MakeVirtualSerialNumberTest, PrefixesZeroAndTheNumberAndDropsTheLastTwoBytes) {
  struct Case {
    std::uint32_t n;
    std::string before;  // padded with zeros to 32 bytes
    std::string after;
  };
  const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 bytes, no terminator
  const Case cases[] = {
      {0, "SERIAL", "00SERIAL"},
      {3, "ABC123", "03ABC123"},
      {3, full, "03" + full.substr(0, 30)},
      {0x103, "X", "03X"},  // only the low 8 bits of n count
      {9, "", "09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    char serial[32] = {};
    std::memcpy(serial, c.before.data(), c.before.size());
    ASSERT_EQ(MakeVirtualSerialNumber(c.n, serial), 0u);
    // Comparing all 32 bytes, padding included, also catches a stray byte after the text, which a
    // C string comparison would miss.
    std::string expected = c.after;
    expected.resize(32, '\0');
    EXPECT_EQ(Serial(serial), expected);
  }
}

TEST(MakeVirtualSerialNumberTest, WorksInTheRecordWithoutTouchingItsNeighbours) {
  TesseraDeviceInfo info;
  // The 0xAB fill makes a write outside the field visible: AdapterUid[31] lies directly before
  // SerialNumber and VirtualState directly after it.
  std::memset(&info, 0xAB, sizeof info);
  // Seven bytes take the terminator along; the shift by two moves it to index 8, where
  // EXPECT_STREQ stops.
  std::memcpy(info.SerialNumber, "ABC123", 7);
  ASSERT_EQ(MakeVirtualSerialNumber(3, info.SerialNumber), 0u);
  EXPECT_STREQ(info.SerialNumber, "03ABC123");
  EXPECT_EQ(info.AdapterUid[31], static_cast<char>(0xAB));
  EXPECT_EQ(info.VirtualState, 0xABABu);
}

TEST(MakeVirtualSerialNumberTest, NullBufferIsRefused) {
  EXPECT_EQ(MakeVirtualSerialNumber(1, nullptr), 12u);
}

TEST(MakeVirtualSerialNumberTest, TracesTenBytesFromZeroAndFromSixteenAsSignedChars) {
  testing::ScopedMachineRoot root;
  reg::RegKey key;
  ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(),
                           "SOFTWARE\\Quarrix\\Stellan\\Base\\TapeEngine\\DEBUG", &key),
            ERROR_SUCCESS);
  ASSERT_EQ(reg::SetDword(key, "LEVEL", 2), ERROR_SUCCESS);
  LibraryTraceWriter().Initialize();

  char serial[32] = {};
  std::memcpy(serial, "AB\x80\xff", 4);
  serial[14] = 'Z';  // becomes byte 16
  serial[29] = '9';  // becomes byte 31, beyond what the trace shows
  serial[30] = 'q';  // dropped
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(MakeVirtualSerialNumber(1, serial), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "*** 30 31 41 42 FFFFFF80 FFFFFFFF 00 00 00 00 \n"
            "*** 5A 00 00 00 00 00 00 00 00 00 \n");
}

}  // namespace
}  // namespace tessera
