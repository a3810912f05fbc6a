// Device discovery: from a device section to a discovery record, with the
// shared-device rules, the changer list and the library's own answers; and
// the count of host adapters.
#include "config_store/device_discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "config_store/host_adapters.h"
#include "config_store/registry_names.h"
#include "config_store/shared_devices.h"
#include "config_store/test_support.h"
#include "config_store/virtual_adapter_board.h"
#include "outside/changer_sim/sim_process.h"
#include "outside/mediakit/mediakit.h"
#include "platform/registry.h"
#include "testing/subprocess.h"

namespace tessera {
namespace {

using testing::PutBinary;
using testing::PutDevice;
using testing::PutNumber;

// Writes the stored setting that ReadDeviceEntry reads anew through ReadSharedDeviceMode, so a
// test can switch the rules between two discoveries.
void SetSharedDeviceRules(bool on) {
  mediakit::DeviceSharingSettings settings{};
  settings.DetectSharedDevices = on ? 1 : 0;
  ASSERT_EQ(
      mediakit::WriteSettingRecord(mediakit::kSettingDeviceSharing, &settings, sizeof settings),
      0u);
}

void SetAdapterDriver(unsigned port, const std::string& driver) {
  reg::RegKey key;
  ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(),
                           std::string(kScsiDeviceMapPath) + "\\" + ScsiPortKeyName(port), &key),
            0u);
  ASSERT_EQ(reg::SetString(key, "Driver", driver), 0u);
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // A machine's own changer list.
  void PutChangerList(const std::string& lines) {
    std::filesystem::create_directories(machine_.path() / "system32");
    std::ofstream(machine_.path() / "system32" / "changers.txt") << lines;
  }

  TesseraDeviceInfo Discover(std::uint16_t d, std::uint16_t* status,
                             bool* slots_answered = nullptr) {
    TesseraDeviceInfo record{};
    *status = ReadDeviceEntry(d, &record, slots_answered);
    return record;
  }

  testing::StoreMachine machine_;
};

struct SharedCase {
  const char* name;
  bool rules;
  bool world_wide_id;
  const char* driver;  // of the library's adapter, Scsi Port 1; null: none
  std::uint16_t type;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedRulesTest : public DiscoveryTest, public ::testing::WithParamInterface<SharedCase> {};

// With the rules off, a world wide id and a listed driver together change nothing; with them on,
// either is enough. Driver names match regardless of case but only in full: "QL2300" makes the
// library shared, "ql23001" does not. A missing adapter key counts as not shared.
TEST_P(SharedRulesTest, MarksSharedDevices) {
  const SharedCase& c = GetParam();
  SetSharedDeviceRules(c.rules);
  PutDevice(0, 1, 0, 4, 0, 17, "ACME LIB", "LIB0000001", "1");
  if (c.world_wide_id) {
    const std::uint8_t wwid[8] = {0x50, 0, 0, 0, 0, 0, 0, 1};
    PutBinary(0, "WorldWideID", wwid, sizeof wwid);
  }
  if (c.driver != nullptr) SetAdapterDriver(1, c.driver);
  std::uint16_t status = 99;
  TesseraDeviceInfo record = Discover(0, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(SharedDeviceMode(), c.rules);
  EXPECT_EQ(record.Type, c.type);
  EXPECT_EQ(record.DeviceNumber, 0);
  if (c.type == kTypeSharedOrUnknown) {
    TesseraDeviceInfo only_type{};
    only_type.Type = kTypeSharedOrUnknown;
    // The whole record is compared with one that has only the type set. This works because device
    // 0 is used: its DeviceNumber is 0, as in the cleared record.
    EXPECT_EQ(std::memcmp(&record, &only_type, sizeof record), 0) << "address, drives, text stay 0";
  } else {
    EXPECT_EQ(record.Board, 1);
    EXPECT_EQ(record.NumberOfDrives, 1);
    EXPECT_STREQ(record.Description, "ACME LIB");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedRulesTest,
    ::testing::Values(SharedCase{"rules_off", false, true, "ql2300", kTypeTapeLibrary},
                      SharedCase{"driver_in_capitals", true, false, "QL2300", kTypeSharedOrUnknown},
                      SharedCase{"longer_driver_name", true, false, "ql23001", kTypeTapeLibrary},
                      SharedCase{"last_listed_driver", true, false, "lp6nds35",
                                 kTypeSharedOrUnknown},
                      SharedCase{"world_wide_id", true, true, "aic78xx", kTypeSharedOrUnknown},
                      SharedCase{"neither", true, false, nullptr, kTypeTapeLibrary}),
    [](const auto& info) { return std::string(info.param.name); });

// Types 5 and 13 become shared behind the listed driver, while type 3 keeps its type on the same
// adapter. Device 3 has the unknown type in its section already and must come back just as bare,
// so its SCSI id 4 does not appear in the record.
TEST_F(DiscoveryTest, SharedRulesApplyOnlyToClassifiedTypes) {
  SetSharedDeviceRules(true);
  SetAdapterDriver(0, "ql2300");
  PutDevice(0, 0, 0, 1, 0, 5, "DRIVE", "D0");
  PutDevice(1, 0, 0, 2, 0, 13, "OTHER", "D1");
  PutDevice(2, 0, 0, 3, 0, 3, "DISK", "D2");
  PutDevice(3, 0, 0, 4, 0, 0x8000, "UNKNOWN", "D3");
  std::uint16_t status;
  EXPECT_EQ(Discover(0, &status).Type, kTypeSharedOrUnknown);
  EXPECT_EQ(Discover(1, &status).Type, kTypeSharedOrUnknown);
  EXPECT_EQ(Discover(2, &status).Type, 3);
  TesseraDeviceInfo unknown = Discover(3, &status);
  EXPECT_EQ(unknown.Type, kTypeSharedOrUnknown);
  EXPECT_EQ(unknown.ScsiId, 0);
}

TEST_F(DiscoveryTest, UnreadableSectionLeavesTheRecordAlone) {
  mediakit::WriteProfileText("DEVICE0", "Info", "board-1,bus-0");
  TesseraDeviceInfo record;
  // A pattern instead of zeros, so that a write to the number would show: 0x5A in both bytes reads
  // as 0x5A5A. Both kinds of failure must leave it standing.
  std::memset(&record, 0x5A, sizeof record);
  EXPECT_EQ(ReadDeviceEntry(0, &record), kSectionInfoMalformed);
  EXPECT_EQ(ReadDeviceEntry(1, &record), kSectionNoInfo);
  EXPECT_EQ(record.DeviceNumber, 0x5A5A);
}

// Device 0 has text after the fifth comma, device 1 has only two commas and device 2 has no
// section. The failing calls must not write to the buffer, which is why "untouched" is put back
// before them.
TEST_F(DiscoveryTest, DescriptionKeepsItsBlanks) {
  mediakit::WriteProfileText("DEVICE0", "Info",
                             "board-0,bus-0,scsiid-4,lun-0,type-17,ACME Tape 4000");
  mediakit::WriteProfileText("DEVICE1", "Info", "board-0,bus-0,scsiid-4");
  char text[40] = "untouched";
  EXPECT_EQ(ReadDeviceDescription(0, text), 0);
  EXPECT_STREQ(text, "ACME Tape 4000");
  std::strcpy(text, "untouched");
  EXPECT_EQ(ReadDeviceDescription(1, text), 0xFFFF);
  EXPECT_EQ(ReadDeviceDescription(2, text), 0xFFFF);
  EXPECT_STREQ(text, "untouched");
}

TEST_F(DiscoveryTest, ChangerListGivesGeometryWhenTheLibraryDoesNotAnswer) {
  PutChangerList(
      "ACME | Tape 4000 | 0x1 | 0x0 | 1 | 4 | 40 | 2 | 77 | listed\n"
      "ACME | Tape 5000 | 0x10000000 | 0x10 | 2 | 6 | 60 | 0 | 78 | flagged\n");
  PutDevice(0, 0, 0, 4, 0, 17, "ACME    Tape 4000       0100", "L0");
  PutDevice(1, 0, 0, 5, 0, 17, "ACME    Tape 5000       0100", "L1");
  PutDevice(2, 0, 0, 6, 0, 17, "OTHER   Library         0100", "L2");
  std::uint16_t status;
  bool answered = true;
  TesseraDeviceInfo listed = Discover(0, &status, &answered);
  EXPECT_FALSE(answered) << "the count is only the list's";
  EXPECT_EQ(listed.Type, kTypeTapeLibrary);
  EXPECT_EQ(listed.NotInChangerList, 0u);
  EXPECT_EQ(listed.MinDrives, 1);
  EXPECT_EQ(listed.MaxDrives, 4);
  EXPECT_EQ(listed.NumberOfSlots, 40);
  EXPECT_EQ(listed.DisplayStartingSlot, 1);
  EXPECT_EQ(listed.ChangerListCode, 77);

  TesseraDeviceInfo flagged = Discover(1, &status);
  EXPECT_EQ(flagged.Type, kTypeFlaggedTapeLibrary);
  EXPECT_EQ(flagged.DisplayStartingSlot, 0);
  EXPECT_EQ(flagged.MinDrives, 2);

  TesseraDeviceInfo unlisted = Discover(2, &status);
  EXPECT_EQ(unlisted.Type, kTypeTapeLibrary);
  EXPECT_EQ(unlisted.NotInChangerList, 1u);
  EXPECT_EQ(unlisted.MaxDrives + unlisted.NumberOfSlots + unlisted.DisplayStartingSlot, 0);
}

// The four address numbers differ, so that swapped fields would be noticed. The drive list "7,8"
// must give a count of 2 with 8 as the second drive.
TEST_F(DiscoveryTest, RecordCarriesTheSectionsLibrarySettings) {
  PutDevice(0, 2, 1, 4, 3, 17, "LIB", "L0", "7,8");
  PutNumber(0, "CleaningTapeSlot", 11);
  PutNumber(0, "DisabledDrives", 2);
  PutNumber(0, "BarCodeInstall", 1);
  PutNumber(0, "SetAutoCleaningTime", 24);
  std::uint16_t status;
  TesseraDeviceInfo record = Discover(0, &status);
  EXPECT_EQ(record.Board, 2);
  EXPECT_EQ(record.Bus, 1);
  EXPECT_EQ(record.ScsiId, 4);
  EXPECT_EQ(record.Lun, 3);
  EXPECT_EQ(record.CleaningTapeSlot, 11);
  EXPECT_EQ(record.DisabledDrives, 2u);
  EXPECT_EQ(record.BarCodeInstall, 1);
  EXPECT_EQ(record.SetAutoCleaningTime, 24);
  ASSERT_EQ(record.NumberOfDrives, 2);
  EXPECT_EQ(record.Drives[1], 8);
  // The serial number is the load's to add.
  EXPECT_EQ(record.SerialNumber[0], 0);
}

// The simulated library, its sections written by the set-up tool.
class SimulatedDiscoveryTest : public DiscoveryTest {
 protected:
  // Starts a simulated library and has the set-up tool, run as its own process, write the device
  // section for the address the simulator reports. The extra text is appended to the simulator's
  // description, which is how a test names the driver of the library's adapter.
  void StartLibrary(const std::string& extra_description = "") {
    library_ = std::make_unique<changer_sim::testing::SimulatedLibrary>(
        changer_sim::testing::ExampleDescription("library-4x20.library") + extra_description);
    ASSERT_TRUE(library_->Start()) << library_->Output();
    const auto& a = library_->absl();
    tessera::testing::Subprocess tool({tessera::testing::BinPath("tessera-engine-config"),
                                       "add-library", "--probe", "--board", std::to_string(a.board),
                                       "--bus", std::to_string(a.bus), "--target",
                                       std::to_string(a.id), "--lun", std::to_string(a.lun)});
    ASSERT_EQ(tool.WaitExitCode(), 0);
  }

  std::unique_ptr<changer_sim::testing::SimulatedLibrary> library_;
};

TEST_F(SimulatedDiscoveryTest, IdentificationFromInquiryAndGeometryFromTheElementPage) {
  // The list says otherwise; the library's own page wins for slots and drives.
  PutChangerList("SIMLIB | LIBRARY 4X20 | 0x1 | 0x10 | 1 | 9 | 99 | 2 | 902 | sim\n");
  StartLibrary();
  // The section's text has more than the 28 bytes INQUIRY gives.
  mediakit::WriteProfileText("DEVICE0", "Info",
                             ("board-" + std::to_string(library_->absl().board) +
                              ",bus-0,scsiid-0,lun-0,type-17,SIMLIB  LIBRARY 4X20    9.99 and more")
                                 .c_str());
  std::uint16_t status;
  bool answered = false;
  TesseraDeviceInfo record = Discover(0, &status, &answered);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(answered);
  EXPECT_STREQ(record.Description, "SIMLIB  LIBRARY 4X20    2.05 and more");
  EXPECT_EQ(record.NumberOfSlots, 20);
  EXPECT_EQ(record.MaxDrives, 4);
  EXPECT_EQ(record.MinDrives, 1);
  EXPECT_EQ(record.DisplayStartingSlot, 0);
  EXPECT_EQ(record.NotInChangerList, 0u);
  EXPECT_EQ(record.NumberOfDrives, 4);
  EXPECT_EQ(record.Drives[3], 4);
}

TEST_F(SimulatedDiscoveryTest, UnlistedLibraryCountsFromItsOwnAnswer) {
  PutChangerList("# nothing listed\n");
  StartLibrary();
  std::uint16_t status;
  bool answered = false;
  TesseraDeviceInfo record = Discover(0, &status, &answered);
  EXPECT_TRUE(answered) << "an unlisted library's counts are its own answer";
  EXPECT_EQ(record.NotInChangerList, 1u);
  EXPECT_EQ(record.NumberOfSlots, 20);
  EXPECT_EQ(record.MaxDrives, 4);
  EXPECT_EQ(record.MinDrives, 0);
  EXPECT_EQ(record.DisplayStartingSlot, 1);
  EXPECT_EQ(std::string(record.Description, 28), "SIMLIB  LIBRARY 4X20    2.05");
}

// Reads the same section twice with only the sharing setting changed in between, so the setting
// alone decides the second result.
TEST_F(SimulatedDiscoveryTest, LibraryBehindASharedAdapterIsShared) {
  StartLibrary("driver QL2200\n");
  std::uint16_t status;
  EXPECT_EQ(Discover(0, &status).Type, kTypeTapeLibrary);  // rules off
  SetSharedDeviceRules(true);
  EXPECT_EQ(Discover(0, &status).Type, kTypeSharedOrUnknown);
}

TEST_F(SimulatedDiscoveryTest, LibraryWithAWorldWideIdIsShared) {
  StartLibrary();
  const std::uint8_t wwid[8] = {0x20, 0, 0, 0x0e, 0x11, 0x22, 0x33, 0x44};
  PutBinary(0, "WorldWideID", wwid, sizeof wwid);
  SetSharedDeviceRules(true);
  std::uint16_t status;
  EXPECT_EQ(Discover(0, &status).Type, kTypeSharedOrUnknown);
}

struct AdapterCase {
  const char* name;
  std::vector<const char*> drivers;  // by port; null: a port without "Driver"
  DWORD count;
};

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

class HostAdapterTest : public DiscoveryTest, public ::testing::WithParamInterface<AdapterCase> {};

// The virtual adapter's port is left out of the count, whether its driver is written "QXShared" or
// "qxshared.sys". A port without "Driver", or with a driver name over 31 characters, is expected
// to count as real: {nullptr, "QXShared"} gives 1.
TEST_P(HostAdapterTest, CountsRealAdapters) {
  const AdapterCase& c = GetParam();
  for (unsigned p = 0; p < c.drivers.size(); ++p) {
    if (c.drivers[p] != nullptr) {
      SetAdapterDriver(p, c.drivers[p]);
    } else {
      // The port key is created without a value; leaving the key out would mean no port at all
      // instead of a port without a driver.
      reg::RegKey key;
      reg::CreateKey(reg::RegKey::LocalMachine(),
                     std::string(kScsiDeviceMapPath) + "\\" + ScsiPortKeyName(p), &key);
    }
  }
  DWORD count = 99;
  CountHostAdapters(&count);
  EXPECT_EQ(count, c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostAdapterTest,
    ::testing::Values(AdapterCase{"with_virtual", {"aic78xx", "ql2200", "QXShared"}, 2},
                      AdapterCase{"without_virtual", {"aic78xx", "ql2200"}, 2},
                      AdapterCase{"virtual_in_lower_case", {"aic78xx", "qxshared.sys"}, 1},
                      AdapterCase{"port_without_driver", {nullptr, "QXShared"}, 1},
                      AdapterCase{
                          "driver_name_too_long", {"QXShared-with-a-name-over-31-characters"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoardCase {
  const char* name;
  std::vector<const char*> drivers;  // the device map's ports, by number
  std::vector<int> kernel_hosts;
  std::uint16_t board;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class VirtualAdapterBoardTest : public DiscoveryTest,
                                public ::testing::WithParamInterface<BoardCase> {};

// The virtual libraries' board never names a real adapter: neither one of
// the device map nor one of the kernel's SCSI hosts.
TEST_P(VirtualAdapterBoardTest, NamesNoRealAdapter) {
  const BoardCase& c = GetParam();
  for (unsigned p = 0; p < c.drivers.size(); ++p) SetAdapterDriver(p, c.drivers[p]);
  for (int h : c.kernel_hosts) {
    std::filesystem::create_directories(machine_.path() / "sys/class/scsi_host" /
                                        ("host" + std::to_string(h)));
  }
  EXPECT_EQ(VirtualAdapterBoard(), std::optional<std::uint16_t>(c.board));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualAdapterBoardTest,
    ::testing::Values(BoardCase{"nothing", {}, {}, 0}, BoardCase{"kernel_hosts", {}, {0, 1}, 2},
                      BoardCase{"registered", {"changer-sim", "QXShared"}, {}, 1},
                      BoardCase{"registered_on_a_kernel_host", {"changer-sim", "QXShared"}, {0, 1}, 2},
                      BoardCase{"map_and_kernel", {"aic78xx", "ql2200", "ql2200", "x"}, {0, 1}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, HostAdaptersWithoutADeviceMap) {
  // Without the device map the call must fail and leave the caller's count alone, which 99 shows.
  DWORD count = 99;
  EXPECT_EQ(CountHostAdapters(&count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(count, 99u);
}

}  // namespace
}  // namespace tessera
