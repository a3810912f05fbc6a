#include "tools/tessera_export/link_unit_attention.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/machine_root.h"

namespace tessera::tools {
namespace {

namespace fs = std::filesystem;

// A loopback group at host 3, target 1, with three LUNs, of which only
// LUN 0 and LUN 2 have generic nodes: only those two are reached. The nodes
// are plain files here, so the command itself fails, which is fine.
TEST(LinkUnitAttentionTest, ReachesTheGenericNodeOfEachLunFromTheGroupsAddress) {
  testing::ScopedMachineRoot machine;
  const fs::path root = machine.path() / "fake";
  const fs::path tpg = root / "config" / "tpgt_1";
  fs::create_directories(tpg / "lun" / "lun_0");
  fs::create_directories(tpg / "lun" / "lun_1");
  fs::create_directories(tpg / "lun" / "lun_2");
  std::ofstream(tpg / "address") << "3:0:1\n";
  for (const auto& [hctl, sg] : {std::pair<const char*, const char*>{"3:0:1:0", "sg4"},
                                 {"3:0:1:2", "sg6"},
                                 {"2:0:1:1", "sg1"}}) {  // another host's LUN 1
    fs::create_directories(root / "sys" / "class" / "scsi_device" / hctl / "device" /
                           "scsi_generic" / sg);
  }
  fs::create_directories(root / "dev");
  std::ofstream(root / "dev" / "sg4");
  ::setenv("TESSERA_SYSFS_ROOT", (root / "sys").c_str(), 1);
  ::setenv("TESSERA_DEV_ROOT", (root / "dev").c_str(), 1);
  EXPECT_EQ(2, ClearLinkUnitAttentions(tpg));
  // No address (not a loopback group, or an older kernel): nothing is tried.
  fs::remove(tpg / "address");
  EXPECT_EQ(0, ClearLinkUnitAttentions(tpg));
  ::unsetenv("TESSERA_SYSFS_ROOT");
  ::unsetenv("TESSERA_DEV_ROOT");
}

}  // namespace
}  // namespace tessera::tools
