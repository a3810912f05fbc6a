/*
 * Formats two hand-built records in one call and checks the escaped text, the null fields and the
 * end of the output.
 */
#include "tools/tessera/device_listing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tessera::cli {
namespace {

// Descriptions come from devices: any bytes, not always terminated.
TEST(DeviceListingTest, JsonEscapesEveryDescription) {
  TesseraDeviceInfo device{};
  device.Type = 5;
  // The ninth byte copied is the literal's own terminator, so this text ends after the byte E9.
  std::memcpy(device.Description, "A\"B\\C\tD\xE9", 9);
  TesseraDeviceInfo unterminated{};
  unterminated.DeviceNumber = 1;
  // Fills all 40 bytes, so only the field's size can end this text.
  std::memset(unterminated.Description, 'x', sizeof unterminated.Description);

  const std::string json = FormatDeviceJson({device, unterminated});
  EXPECT_NE(json.find("\"description\":\"A\\\"B\\\\C\\u0009D\\u00e9\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"description\":\"" + std::string(40, 'x') + "\"}]}\n"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"kind\":\"other\""), std::string::npos);
  EXPECT_NE(json.find("\"cleaning_slot\":null,\"parent\":null"), std::string::npos);
}

}  // namespace
}  // namespace tessera::cli
