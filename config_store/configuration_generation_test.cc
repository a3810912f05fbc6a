// Two loads of one configuration and two saves: the second save would write
// a configuration made from a state that no longer exists, and is refused.
#include "config_store/configuration_generation.h"

#include <gtest/gtest.h>

#include "config_store/configuration_load.h"
#include "config_store/configuration_save.h"
#include "config_store/test_support.h"

namespace tessera {
namespace {

using testing::ExportKey;

constexpr std::uint16_t kLibrary = 2;
constexpr std::uint16_t kVirtualBoard = 1;

TEST(ConfigurationGenerationTest, ASaveFromAStaleLoadIsRefusedAndChangesNothing) {
  testing::StoreMachine machine;
  testing::PutExampleMachine();
  DeviceTable first, second;
  ASSERT_EQ(LoadConfiguration(&first), 0u);
  ASSERT_EQ(LoadConfiguration(&second), 0u);
  EXPECT_TRUE(first.GenerationKnown);

  testing::SplitLibrary(&first, kLibrary, {2, 2}, 20, kVirtualBoard);
  ASSERT_EQ(SaveConfiguration(&first), 0u);
  const std::string split = ExportKey();

  // The second command saw the library ordinary: its split of the same
  // library would be merged blindly over the first one's.
  testing::SplitLibrary(&second, kLibrary, {1, 3}, 20, kVirtualBoard);
  EXPECT_EQ(SaveConfiguration(&second), kErrorConfigurationChanged);
  EXPECT_EQ(ExportKey(), split);

  // Loaded again, it saves.
  DeviceTable again;
  ASSERT_EQ(LoadConfiguration(&again), 0u);
  testing::UnsplitLibrary(&again, kLibrary);
  EXPECT_EQ(SaveConfiguration(&again), 0u);
  std::uint32_t generation = 0;
  ASSERT_EQ(ReadConfigurationGeneration(&generation), 0u);
  EXPECT_EQ(generation, 2u);
}

}  // namespace
}  // namespace tessera
