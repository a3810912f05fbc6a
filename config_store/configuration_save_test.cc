// The configuration save: its end state for a split and for a split undone,
// the values a section keeps, library numbering, and that a failed or
// killed save leaves the registry as it was.
#include "config_store/configuration_save.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "config_store/configuration_load.h"
#include "config_store/library_count.h"
#include "config_store/library_keys.h"
#include "config_store/registry_names.h"
#include "config_store/test_support.h"
#include "platform/machine.h"
#include "platform/privileges.h"
#include "platform/registry.h"
#include "testing/subprocess.h"

namespace tessera {
namespace {

using testing::ExportKey;
using testing::PutBinary;
using testing::PutNumber;
using testing::SplitLibrary;
using testing::UnsplitLibrary;

// Passed to SplitLibrary as the board of the virtual libraries; the end-state test expects it back
// as "board-1" in their "Info" text.
constexpr std::uint16_t kVirtualBoard = 1;

struct Value {
  DWORD type;
  std::vector<std::uint8_t> data;
  bool operator==(const Value&) const = default;
};

// The values of a key by lower-case name.
std::map<std::string, Value> Values(const std::string& path) {
  std::map<std::string, Value> values;
  reg::RegKey key;
  // A key that cannot be opened gives an empty map, the same as a key without values; tests for
  // absence therefore compare ExportKey with "(none)".
  if (reg::OpenKey(reg::RegKey::LocalMachine(), path, &key) != 0) return values;
  std::string name;
  DWORD type;
  for (DWORD i = 0; reg::EnumValue(key, i, &name, &type) == 0; ++i) {
    DWORD size = 0;
    reg::QueryValue(key, name, &type, nullptr, &size);
    Value v{type, std::vector<std::uint8_t>(size)};
    reg::QueryValue(key, name, &type, v.data.data(), &size);
    // Registry names ignore case, so lower-casing lets a test look up "reserveddrives" however the
    // writer spelled it. The cast to unsigned char comes first because tolower is undefined for
    // negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    values[name] = v;
  }
  return values;
}

std::string Device(unsigned d) { return TapeEngineSubkeyPath(DeviceSectionName(d)); }
std::string Library(unsigned n) { return TapeEngineSubkeyPath(LibraryKeyName(n)); }
std::string Parent(unsigned n) { return Library(n) + "\\ParentLibrary"; }

std::string Text(const Value& v) {
  std::string text(v.data.begin(), v.data.end());
  return text.substr(0, text.find('\0'));
}

// Copies at most one record's worth of bytes: a longer value is cut, and a shorter one leaves the
// tail of the record zero.
TesseraDeviceInfo Record(const Value& v) {
  TesseraDeviceInfo r{};
  std::memcpy(&r, v.data.data(), std::min(v.data.size(), sizeof r));
  return r;
}

bool SameEntries(const DeviceTable& a, const DeviceTable& b) {
  return a.NumberOfDevices == b.NumberOfDevices &&
         std::memcmp(a.Devices.get(), b.Devices.get(),
                     sizeof(TesseraDeviceInfo) * a.NumberOfDevices) == 0;
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PutExampleMachine();
    // One real host adapter: the virtual adapter's board is 1.
    reg::RegKey port;
    ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(),
                             std::string(kScsiDeviceMapPath) + "\\Scsi Port 0", &port),
              0u);
    ASSERT_EQ(reg::SetString(port, "Driver", "aic78xx"), 0u);
  }

  void Load() { ASSERT_EQ(LoadConfiguration(&table_), 0u); }
  void LoadAndSplit() {
    Load();
    // Divides the four drives of device 2 into two virtual libraries of two drives each. They are
    // appended behind the five loaded devices, as entries 5 and 6.
    SplitLibrary(&table_, 2, {2, 2}, 20, kVirtualBoard);
  }

  testing::StoreMachine machine_;
  DeviceTable table_;
};

TEST_F(SaveTest, SplitLibraryEndState) {
  LoadAndSplit();
  ASSERT_EQ(table_.NumberOfDevices, 7u);
  ASSERT_EQ(SaveConfiguration(&table_), 0u);

  auto library = Values(Library(0));
  // Four values: the parent's record, two virtual library records and their count. The
  // "ParentLibrary" copy is a subkey and does not show up here.
  ASSERT_EQ(library.size(), 4u);
  TesseraDeviceInfo parent = Record(library["parentdeviceinfo"]);
  EXPECT_EQ(parent.VirtualState, kVirtualStateVirtualized);
  EXPECT_EQ(std::memcmp(&parent, &table_.Devices[2], sizeof parent), 0);
  EXPECT_EQ(std::memcmp(library["virtuallibrary0"].data.data(), &table_.Devices[5], 312), 0);
  EXPECT_EQ(std::memcmp(library["virtuallibrary1"].data.data(), &table_.Devices[6], 312), 0);
  EXPECT_EQ(library["nooflibrariescreated"], (Value{reg::REG_DWORD, {2, 0, 0, 0}}));

  auto section = Values(Device(2));
  auto copy = Values(Parent(0));
  // The copy is taken before "ReservedDrives" is removed from the section, so the parent's full
  // drive list survives in the copy. An undone split gets its drives back from there.
  EXPECT_EQ(section.count("reserveddrives"), 0u);
  EXPECT_EQ(Text(copy["reserveddrives"]), "0,1,3,4");
  EXPECT_EQ(copy["devicenumber"], (Value{reg::REG_DWORD, {2, 0, 0, 0}}));
  copy.erase("reserveddrives");
  copy.erase("devicenumber");
  EXPECT_EQ(copy, section) << "the copy is the section as just written";

  for (unsigned d : {5u, 6u}) {
    auto v = Values(Device(d));
    // The SCSI id counts the virtual libraries from 0: device 5 gets 5 - 5 = 0 and device 6 gets
    // 1. The drive list "0,1,3,4" is dealt out in order, giving "0,1" and then "3,4".
    EXPECT_EQ(Text(v["info"]), "board-1,bus-0,scsiid-" + std::to_string(d - 5) +
                                   ",lun-0,type-17,ACME    Tape 4000       0100");
    EXPECT_EQ(Text(v["reserveddrives"]), d == 5 ? "0,1" : "3,4");
  }
  std::uint16_t libraries = 0;
  CountLibraries(&libraries);
  EXPECT_EQ(libraries, 1);
}

TEST_F(SaveTest, UndoneSplitGetsItsSectionBack) {
  LoadAndSplit();
  ASSERT_EQ(SaveConfiguration(&table_), 0u);
  // Taken now because the second save deletes "Library0" together with this copy.
  const auto saved_copy = Values(Parent(0));

  Load();
  ASSERT_EQ(table_.Devices[2].VirtualState, kVirtualStateVirtualized);
  // Device 2 becomes an ordinary library again, and the virtual entries 5 and 6 leave the table.
  // The stored parent number 2 then points at an unsplit library, which is the case
  // RestoreParentDeviceKeys acts on.
  UnsplitLibrary(&table_, 2);
  ASSERT_EQ(table_.NumberOfDevices, 5u);
  ASSERT_EQ(SaveConfiguration(&table_), 0u);

  EXPECT_EQ(Values(Device(2)), saved_copy) << "with its drives and an extra DeviceNumber";
  EXPECT_EQ(ExportKey(Library(0)), "(none)");
  // Both numbers lie at or above the new device count of 5, so the sections are deleted instead of
  // being kept as unused placeholders.
  EXPECT_EQ(ExportKey(Device(5)), "(none)");
  EXPECT_EQ(ExportKey(Device(6)), "(none)");
  Load();
  EXPECT_EQ(table_.NumberOfDevices, 5u);
  EXPECT_EQ(table_.Devices[2].NumberOfDrives, 4);
  EXPECT_EQ(table_.Devices[2].VirtualState, kVirtualStateOrdinary);
}

TEST_F(SaveTest, SectionKeepsItsBlockFactorAndWorldWideId) {
  PutNumber(2, "DefaultBlockFactor", 128);
  const std::uint8_t wwid[8] = {0x50, 1, 2, 3, 4, 5, 6, 7};
  PutBinary(2, "WorldWideID", wwid, sizeof wwid);
  LoadAndSplit();
  ASSERT_EQ(SaveConfiguration(&table_), 0u);
  for (const std::string& path : {Device(2), Parent(0)}) {
    SCOPED_TRACE(path);
    auto v = Values(path);
    EXPECT_EQ(v["defaultblockfactor"], (Value{reg::REG_DWORD, {128, 0, 0, 0}}));
    EXPECT_EQ(v["worldwideid"], (Value{reg::REG_BINARY, {wwid, wwid + 8}}));
  }
}

TEST_F(SaveTest, SplitLibrariesAreNumberedInTableOrder) {
  testing::PutDevice(5, 0, 0, 8, 0, 17, "ACME    Tape 4000       0100", "LIB0000077", "6,7");
  testing::PutDevice(6, 0, 0, 9, 0, 5, "ACME    Drive 1         0100", "DRV0000006");
  testing::PutDevice(7, 0, 0, 10, 0, 5, "ACME    Drive 1         0100", "DRV0000007");
  Load();
  SplitLibrary(&table_, 5, {1, 1}, 10, kVirtualBoard);
  ASSERT_EQ(SaveConfiguration(&table_), 0u);
  ASSERT_EQ(Values(Parent(0))["devicenumber"].data[0], 5);

  Load();
  SplitLibrary(&table_, 2, {4}, 20, kVirtualBoard);
  ASSERT_EQ(SaveConfiguration(&table_), 0u);
  // Device 2 now comes first in the table and takes number 0, which moves device 5 from "Library0"
  // to "Library1". The counts tell them apart as well: {4} makes one virtual library, {1, 1} makes
  // two.
  EXPECT_EQ(Values(Parent(0))["devicenumber"].data[0], 2);
  EXPECT_EQ(Values(Parent(1))["devicenumber"].data[0], 5);
  EXPECT_EQ(Values(Library(0))["nooflibrariescreated"].data[0], 1);
  EXPECT_EQ(Values(Library(1))["nooflibrariescreated"].data[0], 2);
  EXPECT_EQ(ExportKey(Library(2)), "(none)");
}

TEST_F(SaveTest, LoadSaveLoadGivesTheSameTable) {
  LoadAndSplit();
  DeviceTable saved;
  saved.NumberOfDevices = table_.NumberOfDevices;
  // A deep copy, since the Load below refills table_. The parentheses zero the whole array.
  saved.Devices.reset(new TesseraDeviceInfo[kDeviceTableCapacity]());
  std::memcpy(saved.Devices.get(), table_.Devices.get(),
              sizeof(TesseraDeviceInfo) * kDeviceTableCapacity);
  ASSERT_EQ(SaveConfiguration(&table_), 0u);

  Load();
  EXPECT_TRUE(SameEntries(table_, saved));
  EXPECT_EQ(table_.NumberOfVirtualDevices, 2u);
  const std::string registry = ExportKey();
  // Saving a table that was just loaded must change nothing in the export; a value that grew or
  // switched form with each round would show up here.
  ASSERT_EQ(SaveConfiguration(&table_), 0u);
  EXPECT_EQ(ExportKey(), registry);
  Load();
  EXPECT_TRUE(SameEntries(table_, saved));
}

TEST_F(SaveTest, NothingToSave) {
  const std::string before = ExportKey();
  DeviceTable empty;
  EXPECT_EQ(SaveConfiguration(&empty), 0u);
  EXPECT_EQ(SaveConfiguration(nullptr), 0u);
  EXPECT_EQ(ExportKey(), before);
  // The full save treats a missing device array as success, while the single steps report it as
  // 487.
  EXPECT_EQ(RestoreParentDeviceKeys(&empty), 487u);
  EXPECT_EQ(DeleteLibraryKeys(&empty), 487u);
  EXPECT_EQ(CreateLibraries(&empty), 487u);
  EXPECT_EQ(WriteDeviceSection(nullptr), 1);
  EXPECT_EQ(SaveParentDevice(0, nullptr), 12u);
}

// A save that fails at any one of its registry writes leaves the tape
// engine key exactly as it was; one that succeeds ends as a clean save does.
class FailedSaveTest : public SaveTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Saving and restoring whole keys needs these two privileges in the test process itself, because
  // Snapshot and Restore run outside SaveConfiguration.
  void SetUp() override {
    SaveTest::SetUp();
    ASSERT_EQ(platform::EnablePrivilege("SeBackupPrivilege"), 0u);
    ASSERT_EQ(platform::EnablePrivilege("SeRestorePrivilege"), 0u);
  }
  void Snapshot() {
    snapshot_ = machine_.path() / "snapshot";
    std::filesystem::remove(snapshot_);
    reg::RegKey engine;
    ASSERT_EQ(OpenTapeEngineKey(&engine), 0u);
    ASSERT_EQ(reg::SaveKey(engine, snapshot_), 0u);
  }
  void Restore() {
    reg::RegKey engine;
    ASSERT_EQ(OpenTapeEngineKey(&engine), 0u);
    ASSERT_EQ(reg::RestoreKey(engine, snapshot_), 0u);
  }
  // Lets `after` writes through and then refuses `count` of them, or all the rest when count is
  // -1. The injection is switched off before returning; otherwise it would also hit the Restore
  // that follows.
  DWORD SaveWithFailure(int after, int count) {
    reg::InjectWriteFailureForTesting(after, ERROR_CANTWRITE, count);
    DWORD status = SaveConfiguration(&table_);
    reg::InjectWriteFailureForTesting(0, 0);
    return status;
  }

  std::filesystem::path snapshot_;
};

TEST_P(FailedSaveTest, LeavesTheRegistryAsItWas) {
  const bool undo = GetParam();
  LoadAndSplit();
  // In the undo case the split is committed first, so the snapshot holds a split library and the
  // save under test has to restore a section and delete the library.
  if (undo) {
    ASSERT_EQ(SaveConfiguration(&table_), 0u);
    Load();
    UnsplitLibrary(&table_, 2);
  }
  Snapshot();
  const std::string before = ExportKey();
  ASSERT_EQ(SaveConfiguration(&table_), 0u);
  const std::string after = ExportKey();
  // If both exports were equal, comparing with either one would prove nothing.
  ASSERT_NE(after, before);

  // Every write from the k-th on refused: the save fails until k passes its
  // last write, the commit. That gives the number of writes.
  int writes = 0;
  // If a save made 12 writes, starting the refusal at write 0 to 11 would fail it and starting at
  // 12 would let it pass, so the loop would leave 12 in writes. The limit of 2000 ends the test if
  // no save ever succeeds.
  for (;; ++writes) {
    Restore();
    if (SaveWithFailure(writes, -1) == 0) break;
    ASSERT_EQ(ExportKey(), before) << writes;
    ASSERT_LT(writes, 2000);
  }
  ASSERT_GE(writes, 10);

  int failed = 0;
  for (int k = 0; k < writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes) + " refused");
    Restore();
    DWORD status = SaveWithFailure(k, 1);
    // With a single refusal the save may still succeed, but then it must reach the full new state;
    // nothing between the two exports is accepted.
    EXPECT_EQ(ExportKey(), status == 0 ? after : before);
    EXPECT_TRUE(std::filesystem::is_empty(platform::TempDir()));
    failed += status != 0;
  }
  // Only a refused deletion of a value about to be written again may pass.
  EXPECT_GE(failed, writes - 4);
}

INSTANTIATE_TEST_SUITE_P(Saves, FailedSaveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "undo_split" : "split"; });

// A save killed at any moment leaves the old or the new configuration.
TEST_F(SaveTest, KilledSaveLeavesTheOldOrTheNewConfiguration) {
  const std::string child = std::string(TESSERA_TEST_BIN_DIR) + "/config_store_save_child";
  auto once = [&] {
    tessera::testing::Subprocess run({child, "--once"});
    ASSERT_EQ(run.WaitExitCode(), 0);
  };
  // Two rounds settle the sections into the forms every later save gives.
  for (int i = 0; i < 4; ++i) once();
  const std::string unsplit = ExportKey();
  once();
  const std::string split = ExportKey();
  once();
  ASSERT_EQ(ExportKey(), unsplit);

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int split_seen = 0, unsplit_seen = 0;
  for (int round = 0; round < 20; ++round) {
    tessera::testing::Subprocess loop({child, "--loop"});
    // Waits 0 to 40 ms, so that over the 20 rounds the kill can land at different points of the
    // child's work.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    loop.Kill();
    loop.Wait();
    const std::string now = ExportKey();
    ASSERT_TRUE(now == split || now == unsplit) << "round " << round << ":\n" << now;
    (now == split ? split_seen : unsplit_seen)++;
    DeviceTable table;
    ASSERT_EQ(LoadConfiguration(&table), 0u);
  }
  // Recorded but not asserted, because timing decides how often each state is met.
  RecordProperty("split_seen", split_seen);
  RecordProperty("unsplit_seen", unsplit_seen);
}

}  // namespace
}  // namespace tessera
