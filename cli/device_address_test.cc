/*
 * Runs a table of texts through ParseDeviceAddress, comparing every field of an accepted address
 * and the error text of a refused one.
 */
#include "cli/device_address.h"

#include <gtest/gtest.h>

namespace tessera::tools {
namespace {

using Kind = DeviceAddress::Kind;

// Fields left out of a row take the same defaults as DeviceAddress, so a row names only what its
// text sets.
struct AddressCase {
  const char* text;
  bool ok;
  Kind kind = Kind::kScsi;
  std::uint32_t board = 0, bus = 0, target = 0, lun = 0, device = 0;
};

TEST(ParseDeviceAddressTest, EveryFormAndTheirMistakes) {
  // Several refused rows sit just past a limit: target 256 where 255 is the highest, device 255
  // where 254 is.
  const AddressCase cases[] = {
      {"0:0:0:0", true, Kind::kScsi},
      {"1:0:2:0", true, Kind::kScsi, 1, 0, 2, 0},
      {"raw:3:1:4:2", true, Kind::kRaw, 3, 1, 4, 2},
      {"virtual:1:0", true, Kind::kVirtual, 1, 0, 0, 0},
      {"virtual:2:0:3:1", true, Kind::kVirtual, 2, 0, 3, 1},
      {"DEVICE5", true, Kind::kEngineDevice, 0, 0, 0, 0, 5},
      {"5", true, Kind::kEngineDevice, 0, 0, 0, 0, 5},
      {"device12", true, Kind::kEngineDevice, 0, 0, 0, 0, 12},
      {"0:0:0", false},
      {"0:0:0:0:0", false},
      {"0:0:256:0", false},
      {"virtual:10:0", false},  // the adapter's port is one digit
      {"virtual:1", false},
      {"DEVICE", false},
      {"DEVICE255", false},
      {"-1", false},
      {"0x1:0:0:0", false},
      {"", false},
      {"0:0:0:0 ", false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<DeviceAddress> a = ParseDeviceAddress(c.text, &error);
    // ASSERT rather than EXPECT, because the lines below read through `a`, which must hold a value
    // by then.
    ASSERT_EQ(a.has_value(), c.ok) << error;
    if (!a) {
      EXPECT_NE(error.find("is no device address"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->board, c.board);
    EXPECT_EQ(a->bus, c.bus);
    EXPECT_EQ(a->target, c.target);
    EXPECT_EQ(a->lun, c.lun);
    EXPECT_EQ(a->device, c.device);
  }
}

}  // namespace
}  // namespace tessera::tools
