/*
 * Checks that removing the virtual library configuration gives back the registry as it was before
 * the splits. The fixture exports the tape engine's key once the example machine is written; tests
 * then split two libraries, save, remove and compare a new export with the first. Where nothing
 * may change, the comparison is with an export taken just before the removal.
 */
#include "config_api/uninstall.h"

#include <gtest/gtest.h>

#include <string>

#include "config_api/create_virtual_library.h"
#include "config_api/setup.h"
#include "config_api/test_machine.h"
#include "config_api/test_table.h"
#include "config_store/registry_names.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_client/port_service.h"
#include "testing/machine_root.h"

namespace tessera::partcfg {
namespace {

using testing::ExportKey;
using testing::ExportTapeEngine;

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.Start();
    before_ = ExportTapeEngine();
  }

  // Libraries A (DEVICE3) and B (DEVICE8) split and saved.
  void SaveTwoSplits() {
    PartcfgState state;
    ASSERT_EQ(Initialize(state), 0u);
    // Each library is used up before the next begins: A gives drives 4 to 7 and 10 + 10 of its 20
    // slots, then B its two drives and 5 + 5 slots.
    for (const auto& [library, request] :
         {std::pair{3, testing::Request({4, 5}, 10)}, std::pair{3, testing::Request({6, 7}, 10)},
          std::pair{8, testing::Request({1}, 5)}, std::pair{8, testing::Request({2}, 5)}}) {
      TesseraDeviceInfo r = request;
      ASSERT_EQ(CreateVirtualLibrary(state, library, &r), 0u);
    }
    ASSERT_EQ(Close(state), 0u);
    // If the save changed nothing, the later comparisons with before_ would prove nothing.
    ASSERT_NE(ExportTapeEngine(), before_);
  }

  // Members are destroyed in reverse order, so the simulated libraries stop before the machine
  // root goes.
  tessera::testing::ScopedMachineRoot root_;
  testing::ExampleMachine machine_;
  std::string before_;
};

TEST_F(UninstallTest, RestoresTheDeviceSectionsWithoutADriverService) {
  SaveTwoSplits();
  // 0 says that no driver service was found; the registry part runs first regardless.
  EXPECT_EQ(Uninstall(), 0u);
  EXPECT_EQ(ExportTapeEngine(), before_);
}

TEST_F(UninstallTest, RemovesTheDriverService) {
  SaveTwoSplits();
  ASSERT_TRUE(InstallRemoteDevicePortDriver());
  const std::string services(platform::kServicesKey);

  EXPECT_EQ(Uninstall(), 1u);  // its stop fails: it is not running

  EXPECT_FALSE(IsRemoteDevicePortInstalled());
  EXPECT_EQ(ExportKey(services + "\\vhbadrv"), "(missing)\n");
  EXPECT_EQ(ExportKey(services + "\\EventLog\\System\\vhbadrv"), "(missing)\n");
  EXPECT_EQ(ExportTapeEngine(), before_);
}

// A library record without virtual libraries is left for the administrator.
TEST_F(UninstallTest, LibraryWithoutVirtualLibrariesSurvives) {
  for (const bool with_count : {true, false}) {
    SCOPED_TRACE(with_count);
    reg::RegKey library;
    ASSERT_EQ(
        reg::CreateKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("Library0"), &library),
        0u);
    if (with_count) {
      ASSERT_EQ(reg::SetDword(library, "NoOfLibrariesCreated", 0), 0u);
    }
    const std::string kept = ExportTapeEngine();
    EXPECT_EQ(RemoveVirtualLibraryConfiguration(), 0u);
    EXPECT_EQ(ExportTapeEngine(), kept);
    // Drops the first round's count, so that the second round meets a key without the value.
    ASSERT_EQ(reg::DeleteKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("Library0")), 0u);
  }
}

// Cut short, the removal would hide Library1 behind a missing Library0, or
// lose a section whose copy was not yet restored.
TEST_F(UninstallTest, AFailedRemovalChangesNothing) {
  SaveTwoSplits();
  const std::string split = ExportTapeEngine();
  // How many writes pass before the failure: 0 stops the removal at its first write, the others
  // partway.
  for (const int after : {0, 1, 3, 8}) {
    SCOPED_TRACE(after);
    reg::InjectWriteFailureForTesting(after, ERROR_HANDLE_DISK_FULL, -1);
    EXPECT_NE(RemoveVirtualLibraryConfiguration(), 0u);
    reg::InjectWriteFailureForTesting(0, 0);
    EXPECT_EQ(ExportTapeEngine(), split);
  }
  EXPECT_EQ(RemoveVirtualLibraryConfiguration(), 0u);
  EXPECT_EQ(ExportTapeEngine(), before_);
}

}  // namespace
}  // namespace tessera::partcfg
