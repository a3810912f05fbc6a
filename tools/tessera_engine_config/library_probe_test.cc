#include "tools/tessera_engine_config/library_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera::engine_config {
namespace {

// A drive element is taken for the kernel's tape device whose serial number
// its identifier holds, alone or inside a vendor identification; anything
// else (no identifier, another drive's number, a number too short to tell)
// finds nothing, so that no drive is recorded at an address it does not have.
TEST(LibraryProbeTest, DriveElementsFindTheirKernelDevices) {
  const std::vector<KernelTapeDevice> tapes = {
      {{2, 0, 3, 0}, "VENDOR MODEL-A", "HU1234567"},
      {{2, 0, 4, 0}, "VENDOR MODEL-A", "HU7654321"},
      {{5, 0, 0, 0}, "OTHER", "12"},
  };
  struct Case {
    const char* name;
    std::string identifier;
    bool found;
    std::uint16_t target;
  } cases[] = {
      {"serial alone", "HU7654321", true, 4},
      {"vendor identification", "VENDOR  MODEL-A         HU1234567", true, 3},
      {"no identifier", "", false, 0},
      {"a drive the kernel lacks", "HU0000000", false, 0},
      {"short serials never match", "X12X", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbedDrive drive;
    drive.identifier = c.identifier;
    EXPECT_EQ(MatchKernelDrive(tapes, &drive), c.found);
    ASSERT_EQ(drive.device.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(drive.device->target, c.target);
    }
  }
}

}  // namespace
}  // namespace tessera::engine_config
