// The configuration load: plain tables, split libraries stored as the save
// leaves them, the repair of a changed parent (run by the save, never by a
// load), and damaged records.
#include "config_store/configuration_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config_store/configuration_save.h"
#include "config_store/library_keys.h"
#include "config_store/parent_repair.h"
#include "config_store/registry_names.h"
#include "config_store/test_support.h"
#include "config_store/virtual_adapter_board.h"
#include "platform/registry.h"

namespace tessera {
namespace {

using testing::ExportKey;
using testing::PutDevice;
using testing::PutSerial;
using testing::PutText;

// PutSavedSplit gives this board to the virtual records and to their sections alike; the load
// pairs them by address, so the two must agree.
constexpr std::uint16_t kVirtualBoard = 1;

// Fills what the physical and the virtual records share. Bus, Lun, the slot fields, VirtualState
// and ParentDeviceNumber stay zero until the caller sets them.
TesseraDeviceInfo LibraryRecord(std::uint16_t d, std::uint16_t board, std::uint16_t id,
                                std::initializer_list<std::uint16_t> drives) {
  TesseraDeviceInfo r{};
  r.DeviceNumber = d;
  r.Board = board;
  r.ScsiId = id;
  r.Type = kTypeTapeLibrary;
  r.CleaningTapeSlot = 9;
  std::strcpy(r.Description, "ACME    Tape 4000       0100");
  // NumberOfDrives serves as the write index and ends as the count: {3, 4} gives Drives[0] = 3,
  // Drives[1] = 4 and a count of 2.
  for (std::uint16_t drive : drives) r.Drives[r.NumberOfDrives++] = drive;
  std::strcpy(r.SerialNumber, "LIB0000042");
  return r;
}

// Stores the struct's raw bytes as one binary value, the form StoredParentOf reads back. A failed
// ASSERT leaves only this helper, not the test that called it.
void PutRecord(const reg::RegKey& key, const std::string& name, const TesseraDeviceInfo& r) {
  ASSERT_EQ(reg::SetValue(key, name, reg::REG_BINARY,
                          {reinterpret_cast<const std::uint8_t*>(&r), sizeof r}),
            0u);
}

// Gives each test its own store and an empty table. Tests call PutSavedSplit, damage or alter one
// part of the result, load, and then compare the table or the registry with what the split had
// stored.
class LoadTest : public ::testing::Test {
 protected:
  // The example library at DEVICE2 split into virtual libraries at DEVICE5
  // (drives 0, 1, slots 0-9) and DEVICE6 (drives 3, 4, slots 10-19) on the
  // virtual adapter, as a save leaves the registry.
  void PutSavedSplit(std::uint16_t stored_parent = 2) {
    testing::PutExampleMachine();
    reg::RegKey library, parent, section;
    ASSERT_EQ(CreateLibraryKey(0, &library), 0u);
    ASSERT_EQ(reg::CreateKey(library, kParentLibraryKey, &parent), 0u);
    // ParentLibrary: the physical library's section with its drives.
    ASSERT_EQ(reg::SetString(parent, "Info",
                             "board-0,bus-0,scsiid-4,lun-0,type-17,ACME    Tape 4000       0100"),
              0u);
    // All 32 bytes are stored, zero padding included, which is the size of the buffer the load
    // reads a parent serial into.
    char serial[32] = "LIB0000042";
    ASSERT_EQ(reg::SetValue(parent, kSerialNumberValue, reg::REG_BINARY,
                            {reinterpret_cast<const std::uint8_t*>(serial), sizeof serial}),
              0u);
    ASSERT_EQ(reg::SetString(parent, kReservedDrivesValue, "0,1,3,4"), 0u);
    ASSERT_EQ(reg::SetDword(parent, "CleaningTapeSlot", 9), 0u);
    ASSERT_EQ(reg::SetDword(parent, kDeviceNumberValue, 2), 0u);

    // This record keeps all four drives and the 20 slots of the undivided library, so a load can
    // restore them although the section's own drive list is deleted below.
    TesseraDeviceInfo physical = LibraryRecord(2, 0, 4, {0, 1, 3, 4});
    physical.NumberOfSlots = 20;
    physical.VirtualState = kVirtualStateVirtualized;
    PutRecord(library, std::string(kParentDeviceInfoValue), physical);
    for (int k = 0; k < 2; ++k) {
      auto d = static_cast<std::uint16_t>(5 + k);
      TesseraDeviceInfo v = LibraryRecord(
          d, kVirtualBoard, static_cast<std::uint16_t>(k),
          {static_cast<std::uint16_t>(k == 0 ? 0 : 3), static_cast<std::uint16_t>(k == 0 ? 1 : 4)});
      v.VirtualState = kVirtualStateVirtual;
      // Only the virtual records take `stored_parent`; the DeviceNumber under the parent key stays
      // 2. A test can thus make the two disagree and see whether the repair brings them together.
      v.ParentDeviceNumber = stored_parent;
      v.NumberOfSlots = 10;
      v.StartingSlotNo = static_cast<std::uint16_t>(10 * k);
      v.EndingSlotNo = static_cast<std::uint16_t>(10 * k + 9);
      // The record and the section below must have the same device number, board, bus, SCSI id and
      // lun, because ApplyVirtualLibraryRecords compares all five. For k = 1 that is DEVICE6 at
      // board 1, bus 0, id 1, lun 0.
      PutRecord(library, VirtualLibraryValueName(k), v);
      PutDevice(d, kVirtualBoard, 0, k, 0, 17, "ACME    Tape 4000       0100",
                "0" + std::to_string(k) + "LIB0000042", k == 0 ? "0,1" : "3,4");
    }
    ASSERT_EQ(reg::SetDword(library, kNoOfLibrariesCreatedValue, 2), 0u);
    // The split library's own section has given its drives away.
    ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE2"), &section),
              0u);
    ASSERT_EQ(reg::DeleteValue(section, kReservedDrivesValue), 0u);
  }

  // Uses EXPECT because googletest's ASSERT macros need a function that returns void; the same
  // holds for the other helpers here that return a value.
  reg::RegKey Library0() {
    reg::RegKey key;
    EXPECT_EQ(OpenLibraryKey(0, &key), 0u);
    return key;
  }
  reg::RegKey Parent0() {
    reg::RegKey key;
    EXPECT_EQ(OpenParentLibraryKey(0, &key), 0u);
    return key;
  }
  std::string StoredParentDrives() {
    std::string text;
    EXPECT_EQ(reg::QueryString(Parent0(), kReservedDrivesValue, &text), 0u);
    return text;
  }
  // Reads the stored record of virtual library `m` (0 for DEVICE5, 1 for DEVICE6) from the
  // registry, not from table_, so it shows what a repair wrote.
  std::uint16_t StoredParentOf(unsigned m) {
    TesseraDeviceInfo r{};
    DWORD type, size = sizeof r;
    EXPECT_EQ(reg::QueryValue(Library0(), VirtualLibraryValueName(m), &type, &r, &size), 0u);
    return r.ParentDeviceNumber;
  }

  testing::StoreMachine machine_;
  DeviceTable table_;
};

// A kernel host took the virtual adapter's board since the split: the load
// gives the virtual libraries the new board, and once the adapter is there
// their sections follow, once.
TEST_F(LoadTest, VirtualSectionsFollowTheAdaptersBoard) {
  // Records and sections still agree on board 1 when the load pairs them. Only afterwards does the
  // load move the table's virtual entries to the adapter's present board, which is 2 once host0
  // and host1 exist.
  PutSavedSplit();
  for (const char* host : {"host0", "host1"}) {
    std::filesystem::create_directories(machine_.path() / "sys/class/scsi_host" / host);
  }
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  EXPECT_EQ(table_.Devices[5].Board, 2);
  // The load changed the table alone, so both sections still need the new board; the second call
  // finds them up to date and writes none.
  EXPECT_EQ(WriteVirtualLibraryBoards(&table_), 2u);
  EXPECT_EQ(WriteVirtualLibraryBoards(&table_), 0u);
  std::string info;
  reg::RegKey section;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath("DEVICE6"), &section),
            0u);
  ASSERT_EQ(reg::QueryString(section, "Info", &info), 0u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(info.rfind("board-2,bus-0,scsiid-1,", 0), 0u) << info;
}

// Without PutExampleMachine there is no section to count, and the load passes on the 1202 of
// UpdateVirtualLibraryInformation.
TEST_F(LoadTest, NoDeviceSections) { EXPECT_EQ(LoadConfiguration(&table_), 1202u); }

// With no library key the load returns right after discovery, so ParentInfoApplied is never set
// and no virtual device is counted.
TEST_F(LoadTest, PlainConfigurationGivesDiscoveryRecordsAndSerialNumbers) {
  testing::PutExampleMachine();
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  EXPECT_EQ(table_.NumberOfDevices, 5u);
  EXPECT_EQ(table_.NumberOfVirtualDevices, 0u);
  EXPECT_EQ(table_.ParentInfoApplied, 0);
  const TesseraDeviceInfo& library = table_.Devices[2];
  EXPECT_EQ(library.Type, kTypeTapeLibrary);
  EXPECT_EQ(library.ScsiId, 4);
  EXPECT_EQ(library.NumberOfDrives, 4);
  EXPECT_EQ(library.CleaningTapeSlot, 9);
  EXPECT_STREQ(library.SerialNumber, "LIB0000042");
  EXPECT_EQ(library.VirtualState, 0);
  // Entry 5 lies just past the five devices in use and must still be as cleared when the array was
  // made.
  EXPECT_EQ(table_.Devices[5].DeviceNumber + table_.Devices[5].Type, 0);
}

TEST_F(LoadTest, SplitLibraryStoredAsDevice5And6) {
  PutSavedSplit();
  const std::string before = ExportKey();
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  // The example machine's five devices plus the two virtual ones.
  EXPECT_EQ(table_.NumberOfDevices, 7u);
  EXPECT_EQ(table_.NumberOfVirtualDevices, 2u);
  EXPECT_EQ(table_.ParentInfoApplied, 1);
  for (unsigned d : {5u, 6u}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(table_.Devices[d].VirtualState, kVirtualStateVirtual);
    EXPECT_EQ(table_.Devices[d].ParentDeviceNumber, 2);
    EXPECT_EQ(table_.Devices[d].NumberOfSlots, 10);
  }
  EXPECT_EQ(table_.Devices[6].StartingSlotNo, 10);
  EXPECT_EQ(table_.Devices[6].Drives[0], 3);
  const TesseraDeviceInfo& parent = table_.Devices[2];
  EXPECT_EQ(parent.VirtualState, kVirtualStateVirtualized);
  // The stored record has 0 here; ApplyParentLibraryInfo puts the marker in after laying the
  // record over the entry.
  EXPECT_EQ(parent.ParentDeviceNumber, kParentOfSplitLibrary);
  EXPECT_EQ(parent.NumberOfDrives, 4);  // from the stored record, not the section
  EXPECT_EQ(parent.NumberOfSlots, 20);
  EXPECT_EQ(table_.Devices[0].VirtualState, 0);
  EXPECT_EQ(ExportKey(), before) << "nothing is repaired";
}

struct RepairCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  const char* serial_now;  // of the device at the stored parent number
  const char* drives_now;  // its "ReservedDrives"; null: none (as the save leaves it)
  // Overwrites the stored parent serial with zeros, which leaves nothing to compare the present
  // device with.
  bool zero_stored_serial;
  bool repaired;  // a stored drive list is never replaced by an empty one
};

// googletest finds this overload by argument type and prints the case's name instead of the
// struct's bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class RepairTest : public LoadTest, public ::testing::WithParamInterface<RepairCase> {};

// Stores a split whose virtual records name parent 9 while the parent key says 2, then changes the
// device at DEVICE2. A repair shows as both records moving to 2 and the drive list being replaced;
// otherwise 9 and "0,1,3,4" remain.
TEST_P(RepairTest, RepairsOnlyAChangedParent) {
  const RepairCase& c = GetParam();
  PutSavedSplit(/*stored_parent=*/9);
  PutSerial(2, c.serial_now);
  // With null the section stays without a drive list, since PutSavedSplit deleted it.
  if (c.drives_now != nullptr) PutText(2, "ReservedDrives", c.drives_now);
  if (c.zero_stored_serial) {
    char zeros[32] = {};
    ASSERT_EQ(reg::SetValue(Parent0(), kSerialNumberValue, reg::REG_BINARY,
                            {reinterpret_cast<const std::uint8_t*>(zeros), sizeof zeros}),
              0u);
  }
  // The load only reads; the save's transaction repairs.
  const std::string before = ExportKey();
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  EXPECT_EQ(ExportKey(), before);
  // Called directly and not through SaveConfiguration, so the checks below see the repair's own
  // writes and no others.
  ASSERT_EQ(RepairChangedParents(), 0u);
  const char* expected_drives = c.repaired ? c.drives_now : "0,1,3,4";
  EXPECT_EQ(StoredParentDrives(), expected_drives);
  // These numbers also settle the case with equal drive lists, where the text compared above would
  // be the same with or without a repair.
  EXPECT_EQ(StoredParentOf(0), c.repaired ? 2 : 9);
  EXPECT_EQ(StoredParentOf(1), c.repaired ? 2 : 9);
  DWORD number = 0;
  EXPECT_EQ(reg::QueryDword(Parent0(), kDeviceNumberValue, &number), 0u);
  EXPECT_EQ(number, 2u);
  // The stored parent record is laid over the device at its number anyway.
  EXPECT_EQ(table_.Devices[2].VirtualState, kVirtualStateVirtualized);
}

// The first case meets every condition for a repair, and each other case breaks one: no drives
// now, the same serial, a serial equal in its first ten bytes ("LIB0000042" against
// "LIB0000042-B"), the same drives, or a zero stored serial.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairTest,
    ::testing::Values(
        RepairCase{"other_library_other_drives", "XYZ9990042", "0,1,3", false, true},
        RepairCase{"other_library_drives_given_away", "XYZ9990042", nullptr, false, false},
        RepairCase{"same_library", "LIB0000042", "0,1,3", false, false},
        RepairCase{"serial_differs_after_tenth_byte", "LIB0000042-B", "0,1,3", false, false},
        RepairCase{"other_library_same_drives", "XYZ9990042", "0,1,3,4", false, false},
        RepairCase{"stored_serial_zero", "XYZ9990042", "0,1,3", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The count promises a third record that has no value behind it. The load still succeeds and keeps
// the two it can read.
TEST_F(LoadTest, FewerRecordsThanCounted) {
  PutSavedSplit();
  ASSERT_EQ(reg::SetDword(Library0(), kNoOfLibrariesCreatedValue, 3), 0u);
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  EXPECT_EQ(table_.NumberOfVirtualDevices, 2u);
  EXPECT_EQ(table_.Devices[6].VirtualState, kVirtualStateVirtual);
}

// LoadInSnapshot caps its record buffer by kDeviceTableCapacity, so even this count neither
// exhausts memory nor hides the two real records.
TEST_F(LoadTest, DamagedCountDoesNotSizeTheRead) {
  PutSavedSplit();
  ASSERT_EQ(reg::SetDword(Library0(), kNoOfLibrariesCreatedValue, 0xFFFFFFFF), 0u);
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  EXPECT_EQ(table_.NumberOfVirtualDevices, 2u);
  EXPECT_EQ(table_.Devices[5].VirtualState, kVirtualStateVirtual);
}

// The sections now have SCSI ids 7 and 8 while the records say 0 and 1, so no record matches and
// the entries stay as discovered. The parent is found by device number alone and is still marked
// virtualized.
TEST_F(LoadTest, RenumberedVirtualAdapterDevicesLoadAsOrdinaryLibraries) {
  PutSavedSplit();
  PutText(5, "Info", "board-1,bus-0,scsiid-7,lun-0,type-17,ACME    Tape 4000       0100");
  PutText(6, "Info", "board-1,bus-0,scsiid-8,lun-0,type-17,ACME    Tape 4000       0100");
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  EXPECT_EQ(table_.Devices[5].VirtualState, kVirtualStateOrdinary);
  EXPECT_EQ(table_.Devices[5].Type, kTypeTapeLibrary);
  EXPECT_EQ(table_.Devices[6].VirtualState, kVirtualStateOrdinary);
  EXPECT_EQ(table_.Devices[2].VirtualState, kVirtualStateVirtualized);
}

// The sections that served virtual libraries now hold other devices: a
// save after that load leaves them alone.
TEST_F(LoadTest, ASaveLeavesSectionsThatNowHoldOtherDevices) {
  PutSavedSplit();
  PutText(5, "Info", "board-1,bus-0,scsiid-7,lun-0,type-17,ACME    Tape 4000       0100");
  PutText(6, "Info", "board-1,bus-0,scsiid-8,lun-0,type-17,ACME    Tape 4000       0100");
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  // Taken after the load, so that any difference found below comes from the save.
  const std::string five = ExportKey(TapeEngineSubkeyPath("DEVICE5"));
  const std::string six = ExportKey(TapeEngineSubkeyPath("DEVICE6"));
  ASSERT_EQ(SaveConfiguration(&table_), 0u);
  EXPECT_EQ(ExportKey(TapeEngineSubkeyPath("DEVICE5")), five);
  EXPECT_EQ(ExportKey(TapeEngineSubkeyPath("DEVICE6")), six);
}

// The status of the last library's parent key becomes the result of the load. Library 0 is the
// only one here, so the load stops before it reads a virtual record or marks a parent.
TEST_F(LoadTest, LastLibraryWithoutParentKeyFailsTheLoad) {
  PutSavedSplit();
  ASSERT_EQ(reg::DeleteKey(Library0(), kParentLibraryKey), 0u);
  EXPECT_EQ(LoadConfiguration(&table_), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(table_.NumberOfVirtualDevices, 0u);
  EXPECT_EQ(table_.Devices[2].VirtualState, kVirtualStateOrdinary);
}

// ApplyParentLibraryInfo skips a library whose parent record cannot be read but still sets
// ParentInfoApplied after its loop. The virtual entries were laid over before that step and are
// unaffected.
TEST_F(LoadTest, UnreadableParentRecordLeavesThePhysicalLibraryPlain) {
  PutSavedSplit();
  ASSERT_EQ(reg::DeleteValue(Library0(), kParentDeviceInfoValue), 0u);
  ASSERT_EQ(LoadConfiguration(&table_), 0u);
  EXPECT_EQ(table_.Devices[2].VirtualState, kVirtualStateOrdinary);
  EXPECT_EQ(table_.Devices[5].VirtualState, kVirtualStateVirtual);
  EXPECT_EQ(table_.ParentInfoApplied, 1);
}

}  // namespace
}  // namespace tessera
