// The SCSI generic backend: which /dev/sg node an ABSL maps to, against a
// fake sysfs tree, and what the library makes of a node that is no device.
#include "raw_scsi/sg_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "raw_scsi/cdbxfer.h"
#include "testing/machine_root.h"

namespace tessera::cdbxfer {
namespace {

namespace fs = std::filesystem;

class SgDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysfs_ = root_.path() / "sys";
    dev_ = root_.path() / "dev";
    fs::create_directories(dev_);
    // Links as the kernel makes them: class/scsi_generic/sgN/device points
    // at the SCSI device's directory, named host:channel:target:lun.
    Node("sg0", "../../../devices/pci0000:00/host2/target2:0:4/2:0:4:0");
    Node("sg1", "../../../devices/pci0000:00/host3/target3:1:0/3:1:0:0");
    Node("sg12", "../../../devices/pci0000:00/host10/target10:0:11/10:0:11:2");
    fs::create_directories(sysfs_ / "class/scsi_generic/sg3");  // no device link
    Node("../../evil", "../../../devices/x/2:0:5:0", "evil");   // not an sg name
  }

  void Node(const std::string& name, const std::string& target, std::string dir = "") {
    fs::path d = sysfs_ / "class/scsi_generic" / (dir.empty() ? name : dir);
    fs::create_directories(d);
    fs::create_directory_symlink(target, d / "device");
  }

  tessera::testing::ScopedMachineRoot root_;
  fs::path sysfs_, dev_;
};

TEST_F(SgDeviceTest, MapsAbslToTheNodeWithThatSysfsAddress) {
  struct Case {
    Absl absl;
    const char* node;  // nullptr: none
  };
  const Case cases[] = {
      {{2, 0, 4, 0}, "sg0"},    {{3, 1, 0, 0}, "sg1"},   {{10, 0, 11, 2}, "sg12"},
      {{2, 0, 4, 1}, nullptr},  {{2, 0, 5, 0}, nullptr}, {{0, 0, 0, 0}, nullptr},
      {{1, 0, 11, 2}, nullptr},  // "10:0:11:2" must not match "0:11:2"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatAbsl(c.absl));
    std::optional<fs::path> node = FindSgNode(sysfs_, dev_, c.absl);
    if (c.node == nullptr) {
      EXPECT_FALSE(node) << *node;
    } else {
      ASSERT_TRUE(node);
      EXPECT_EQ(*node, dev_ / c.node);
    }
  }
  EXPECT_FALSE(FindSgNode(root_.path() / "no-sysfs", dev_, {2, 0, 4, 0}));
}

TEST_F(SgDeviceTest, NodeThatIsNoDeviceGivesUndeliveredWithHardwareError) {
  std::ofstream(dev_ / "sg0") << "not a device";
  setenv("TESSERA_SYSFS_ROOT", sysfs_.c_str(), 1);
  setenv("TESSERA_DEV_ROOT", dev_.c_str(), 1);
  EXPECT_EQ(RawGetBackend(2, 0, 4, 0), static_cast<std::uint32_t>(kRawBackendScsiGeneric));
  EXPECT_EQ(RawGetBackend(2, 0, 4, 7), static_cast<std::uint32_t>(kRawBackendNone));
  std::uint8_t data[36];
  EXPECT_EQ(RawInquiry(2, 0, 4, 0, data, sizeof data), 0x102u);
  std::uint8_t sense[kRawSenseLength] = {};
  EXPECT_EQ(RawGetSense(2, 0, 4, 0, sense), 0u);
  EXPECT_EQ(sense[2] & 0x0F, 0x4);
  EXPECT_EQ(sense[12], 0x44);
  unsetenv("TESSERA_SYSFS_ROOT");
  unsetenv("TESSERA_DEV_ROOT");
}

}  // namespace
}  // namespace tessera::cdbxfer
