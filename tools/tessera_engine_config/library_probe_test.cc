#include "tools/tessera_engine_config/library_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tessera_scsi/element_report.h"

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

// A drive page with volume tags and device identifiers: each drive's
// identifier comes out trimmed, behind the tag fields it follows.
TEST(LibraryProbeTest, DriveIdentifiersAreReadBehindTheVolumeTags) {
  constexpr std::size_t kDescriptor = 12 + 36 + 4 + 32;
  std::vector<std::uint8_t> d(8 + 8 + 2 * kDescriptor, 0);
  const std::size_t bytes = 8 + 2 * kDescriptor;
  d[5] = static_cast<std::uint8_t>(bytes >> 16), d[6] = static_cast<std::uint8_t>(bytes >> 8),
  d[7] = static_cast<std::uint8_t>(bytes);
  d[8] = 4, d[9] = 0x80, d[10] = 0, d[11] = kDescriptor;
  const std::size_t page = 2 * kDescriptor;
  d[13] = static_cast<std::uint8_t>(page >> 8), d[14] = static_cast<std::uint8_t>(page);
  const char* ids[] = {"  HU1234567", "HU7654321   "};
  for (std::size_t k = 0; k < 2; ++k) {
    std::uint8_t* e = &d[16 + k * kDescriptor];
    e[1] = static_cast<std::uint8_t>(1 + k);
    std::uint8_t* id = e + 12 + 36;
    id[0] = 2, id[3] = 32;
    std::fill(id + 4, id + 36, ' ');
    std::copy_n(ids[k], std::strlen(ids[k]), id + 4);
  }
  std::vector<tools::ElementInfo> elements;
  ASSERT_TRUE(tools::ParseElementStatus(d, &elements));
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0].address, 1);
  EXPECT_EQ(elements[0].identifier, "HU1234567");
  EXPECT_EQ(elements[1].identifier, "HU7654321");
}

}  // namespace
}  // namespace tessera::engine_config
