// Close's save, on the operations themselves, so that the test can make the
// registry fail under them.
#include "config_api/setup.h"

#include <gtest/gtest.h>

#include <string>

#include "config_api/create_virtual_library.h"
#include "config_api/test_machine.h"
#include "config_api/test_table.h"
#include "config_store/delete_registry_tree.h"
#include "platform/registry.h"
#include "testing/machine_root.h"

namespace tessera::partcfg {
namespace {

TEST(SetupTest, FailedSaveIsRolledBackAndReported) {
  tessera::testing::ScopedMachineRoot root;
  testing::ExampleMachine machine;
  machine.Start();
  const std::string before = testing::ExportTapeEngine();

  PartcfgState state;
  ASSERT_EQ(Initialize(state), 0u);
  TesseraDeviceInfo request = testing::Request({4, 5, 6, 7}, 20);
  ASSERT_EQ(CreateVirtualLibrary(state, 3, &request), 0u);
  // Some writes of the save pass, then the disk is full.
  reg::InjectWriteFailureForTesting(5, ERROR_HANDLE_DISK_FULL, -1);
  EXPECT_NE(Close(state), 0u);
  reg::InjectWriteFailureForTesting(0, 0);
  EXPECT_EQ(testing::ExportTapeEngine(), before);
}

TEST(SetupTest, ASecondContextAfterAChangedOneSavesAgain) {
  tessera::testing::ScopedMachineRoot root;
  testing::ExampleMachine machine;
  machine.Start();
  PartcfgState state;
  ASSERT_EQ(Initialize(state), 0u);
  TesseraDeviceInfo request = testing::Request({4, 5, 6, 7}, 20);
  ASSERT_EQ(CreateVirtualLibrary(state, 3, &request), 0u);
  ASSERT_EQ(Close(state), 0u);

  // The second context changes nothing, but Close still writes the table:
  // a library key removed behind its back comes back.
  ASSERT_EQ(Initialize(state), 0u);
  reg::RegKey engine;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), std::string(kTapeEngineKeyPath), &engine),
            0u);
  ASSERT_EQ(DeleteRegistryTree(engine, "Library0"), 0u);
  EXPECT_EQ(Close(state), 0u);
  reg::RegKey library;
  ASSERT_EQ(reg::OpenKey(engine, "Library0", &library), 0u);
  DWORD created = 0;
  EXPECT_EQ(reg::QueryDword(library, "NoOfLibrariesCreated", &created), 0u);
  EXPECT_EQ(created, 1u);
}

}  // namespace
}  // namespace tessera::partcfg
