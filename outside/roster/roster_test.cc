/*
 * Checks the lookups against two lists: the shipped one, used while the test's machine root has no
 * changers.txt, and a small one written under that root, which takes its place. The parameterized
 * cases share one set-up and vary only the identification text, so each shows one thing that makes
 * or prevents a match.
 */
#include "outside/roster/roster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "testing/machine_root.h"

namespace roster {
namespace {

class RosterTest : public ::testing::Test {
 protected:
  tessera::testing::ScopedMachineRoot root_;
};

TEST_F(RosterTest, ShippedListIsFoundAndNamesCommonModels) {
  ASSERT_TRUE(std::filesystem::exists(ChangerListPath())) << ChangerListPath();
  const ChangerListEntry* entry = FindChangerByName("ADIC    Scalar 24       0100");
  EXPECT_NE(entry->Flags, 0u);
  EXPECT_EQ(entry->NumberOfSlots, 24);
  EXPECT_EQ(entry->MaxDrives, 2);
}

struct NameCase {
  const char* name;
  const char* description;
  bool listed;
};

class RosterNameTest : public RosterTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RosterNameTest, MatchesVendorAndProductOnly) {
  std::filesystem::create_directories(root_.path() / "system32");
  // The temporary stream closes the file at the end of this statement, before the lookup reads it.
  // Its last line must be skipped without losing the entry above it.
  std::ofstream(root_.path() / "system32" / "changers.txt")
      << "# a machine's own list\n"
      << "ACME | Tape 4000 | 0x10000000 | 0x10 | 1 | 4 | 40 | 2 | 77 | ACME Tape 4000\n"
      << "broken line without fields\n";
  const ChangerListEntry* entry = FindChangerByName(GetParam().description);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Flags != 0, GetParam().listed);
  if (GetParam().listed) {
    // Masked because loading adds kChangerListed, which makes Flags 0x10000001.
    EXPECT_EQ(entry->Flags & kChangerFlagged, kChangerFlagged);
    EXPECT_EQ(entry->Options, kSlotsFromZero);
    EXPECT_EQ(entry->ChangerListCode, 77);
  } else {
    EXPECT_EQ(entry->NumberOfSlots, 0);
  }
}

// The split goes by position: "ACME Tape 4000" gives the vendor "ACME Tap" and the product "e
// 4000", so the unpadded text matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RosterNameTest,
    ::testing::Values(NameCase{"inquiry", "ACME    Tape 4000       0100", true},
                      NameCase{"other_case", "acme    TAPE 4000       9999", true},
                      NameCase{"longer_product", "ACME    Tape 40000      0100", false},
                      NameCase{"unpadded", "ACME Tape 4000", false}, NameCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RosterTest, AddressQueryUsesItsDescriptionAndNeverReturnsNull) {
  ChangerQuery query{};
  std::strcpy(query.Description, "ADIC    Scalar 24       0100");
  EXPECT_NE(FindChangerByAddress(&query)->Flags, 0u);
  EXPECT_EQ(FindChangerByAddress(nullptr)->Flags, 0u);
}

}  // namespace
}  // namespace roster
