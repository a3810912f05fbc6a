/*
 * Checks the queries on small tables put together by hand, including the state before any table is
 * open and the order in which GetDeviceInfo tests for its errors.
 */
#include "config_api/device_queries.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config_api/result_codes.h"
#include "config_api/test_table.h"
#include "testing/machine_root.h"

namespace tessera::partcfg {
namespace {

using testing::AddDevice;
using testing::AddLibrary;

class DeviceQueriesTest : public ::testing::Test {
 protected:
  tessera::testing::ScopedMachineRoot root_;
  PartcfgState state_;
};

TEST_F(DeviceQueriesTest, GetDeviceInfoResults) {
  TesseraDeviceInfo info;
  // No context at all, then an empty one: the empty table wins over the
  // missing record.
  EXPECT_EQ(GetDeviceInfo(state_, 0, nullptr), kResultNoMatchingDevice);
  testing::OpenContext(state_);
  EXPECT_EQ(GetDeviceInfo(state_, 0, nullptr), kResultNoMatchingDevice);

  AddDevice(state_, 5);
  AddLibrary(state_, {0}, 10, 9);
  EXPECT_EQ(GetDeviceInfo(state_, 0, nullptr), kResultNoRecord);

  // Filled with a pattern so that the zeros expected after the miss must come from GetDeviceInfo
  // itself. The table holds 0 and 1, so 2 is the first number not found.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(GetDeviceInfo(state_, 2, &info), kResultDeviceNotFound);
  const TesseraDeviceInfo zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);

  // The low 16 bits are 1, the library that was added second.
  EXPECT_EQ(GetDeviceInfo(state_, 0x10001, &info), 0u);
  EXPECT_EQ(std::memcmp(&info, &testing::Entry(state_, 1), sizeof info), 0);

  // Starts at a wrong value, so that the 2 must have been written by the call.
  std::uint32_t count = 99;
  EXPECT_EQ(GetNoOfDevices(state_, &count), 0u);
  EXPECT_EQ(count, 2u);
}

TEST_F(DeviceQueriesTest, IncompleteConfigurationIsAVirtualLibraryOfAnOrdinaryLibrary) {
  testing::OpenContext(state_);
  TesseraDeviceInfo& library = AddLibrary(state_, {1, 2}, 10, 9);
  AddDevice(state_, 1);
  AddDevice(state_, 1);
  EXPECT_EQ(CheckForIncompleteConfiguration(state_), 1u);

  TesseraDeviceInfo& virtual_library = AddLibrary(state_, {1}, 5, 4);
  virtual_library.VirtualState = kVirtualStateVirtual;
  virtual_library.ParentDeviceNumber = 0;
  // The counter is kept by hand here; left at 0, the check would return 1 before it looked at any
  // entry.
  state_.Context.Table.NumberOfVirtualDevices = 1;
  EXPECT_EQ(CheckForIncompleteConfiguration(state_), 0u);

  library.VirtualState = kVirtualStateVirtualized;
  EXPECT_EQ(CheckForIncompleteConfiguration(state_), 1u);
}

}  // namespace
}  // namespace tessera::partcfg
