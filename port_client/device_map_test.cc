/*
 * Checks that the device map entries are written, removed and refused as they should be, against a
 * registry under a scoped machine root. A helper builds bus information byte by byte, so that a
 * test can then damage single fields. Each test starts with an empty device map key, calls the
 * creation or removal and looks at the resulting keys and raw value bytes.
 */
#include "port_client/device_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "testing/machine_root.h"

namespace tessera::portlink {
namespace {

using reg::RegKey;

// A bus information buffer laid out as the adapter description makes it.
class BusInfo {
 public:
  // Byte 0 is the bus count. The record of bus 0 starts at 4 with its unit count, then the
  // initiator at 5 and the offset of its first entry at 8. Entries start at 12; the rest stays
  // zero.
  explicit BusInfo(std::size_t size = 1024) : bytes_(size, 0) {
    bytes_[0] = 1;  // one bus
    bytes_[5] = 7;  // initiator
    Put32(8, 12);   // first entry
  }
  // Appends an entry; the previous one is linked to it.
  void Add(std::uint8_t target, std::uint8_t claimed, const std::string& id) {
    // Each entry takes 80 bytes, a 12-byte header and 68 bytes of inquiry data, so the second
    // starts at 92. The default 1024 bytes hold twelve.
    const std::uint32_t at = 12 + 80 * count_;
    // Sets the link at byte 8 of the previous entry; the newest keeps 0 there.
    if (count_ > 0) Put32(at - 80 + 8, at);
    bytes_[at + 1] = target;
    bytes_[at + 3] = claimed;
    Put32(at + 4, 36);
    // Spaces fill the inquiry data, and the identifier goes in from its byte 8. That leaves 60
    // characters for it; a longer one would run into the next entry.
    std::memset(&bytes_[at + 12], ' ', 68);
    std::memcpy(&bytes_[at + 12 + 8], id.data(), id.size());
    ++count_;
    bytes_[4] = static_cast<std::uint8_t>(count_);
  }
  void Put32(std::size_t at, std::uint32_t value) { std::memcpy(&bytes_[at], &value, 4); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t count_ = 0;
};

// Fixture whose helpers take paths relative to the device map key.
class DeviceMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The code under test opens this key but does not create it, so without this step each
    // creation would fail.
    RegKey scsi;
    // The system keeps this key; each boot starts it afresh.
    ASSERT_EQ(reg::CreateKey(RegKey::LocalMachine(), kScsiDeviceMapKey, &scsi,
                             reg::KeyOptions::kVolatile),
              0u);
  }

  // False for any failure to open, not only for a missing key. An empty path stands for the device
  // map key itself.
  static bool Exists(const std::string& path) {
    RegKey key;
    return reg::OpenKey(RegKey::LocalMachine(), std::string(kScsiDeviceMapKey) + "\\" + path,
                        &key) == ERROR_SUCCESS;
  }

  // Returns the raw bytes, so that a test sees whether a terminating null was stored. A missing
  // key or value gives an empty vector, as an empty value does, and *type is then left alone.
  static std::vector<std::uint8_t> Value(const std::string& path, const std::string& name,
                                         DWORD* type = nullptr) {
    RegKey key;
    if (reg::OpenKey(RegKey::LocalMachine(), std::string(kScsiDeviceMapKey) + "\\" + path, &key) !=
        ERROR_SUCCESS) {
      return {};
    }
    std::vector<std::uint8_t> data(256);
    // Goes in as the capacity and comes back as the number of bytes stored.
    DWORD size = static_cast<DWORD>(data.size());
    DWORD t = 0;
    if (reg::QueryValue(key, name, &t, data.data(), &size) != ERROR_SUCCESS) return {};
    if (type != nullptr) *type = t;
    data.resize(size);
    return data;
  }

  static std::vector<std::uint8_t> Bytes(const std::string& text, bool terminator = false) {
    std::vector<std::uint8_t> v(text.begin(), text.end());
    if (terminator) v.push_back(0);
    return v;
  }

  // gtest makes a new fixture object per test, so each has its own root, in place before SetUp
  // runs.
  testing::ScopedMachineRoot root_;
};

// Laid out as in SCSI inquiry data: vendor 8, product 16 and revision 4 characters, padded with
// spaces.
const std::string kId = "TESSERA VIRTUAL CHANGER 0001";  // 28 characters

TEST_F(DeviceMapTest, ThreeChangersOnPortThree) {
  BusInfo info;
  for (std::uint8_t t : {2, 3, 4}) info.Add(t, 0, kId);
  ASSERT_EQ(CreateHardwareDeviceMapRegistryEntries(info.bytes(), "\\\\.\\Scsi3:"), 0u);

  DWORD type = 0;
  // "Driver" is stored with its terminating null, while "Type" further down is compared without
  // one.
  EXPECT_EQ(Value("Scsi Port 3", "Driver", &type), Bytes("QXShared", true));
  EXPECT_EQ(type, reg::REG_SZ);
  EXPECT_TRUE(Exists("Scsi Port 3\\Scsi Bus 0\\Initiator Id 7"));
  for (int t : {2, 3, 4}) {
    SCOPED_TRACE(t);
    const std::string unit =
        "Scsi Port 3\\Scsi Bus 0\\Target Id " + std::to_string(t) + "\\Logical Unit Id 0";
    // The stored length is the 36 set in the entry: 28 characters of identifier and 8 of the
    // spaces after it.
    EXPECT_EQ(Value(unit, "Identifier", &type), Bytes(kId + std::string(8, ' ')));
    EXPECT_EQ(type, reg::REG_SZ);
    EXPECT_EQ(Value(unit, "Type"), Bytes("MediumChangerPeripheral"));
  }
  EXPECT_FALSE(Exists("Scsi Port 3\\Scsi Bus 0\\Target Id 5"));

  ASSERT_EQ(DestroyHardwareMap("\\\\.\\Scsi3:"), 0u);
  EXPECT_FALSE(Exists("Scsi Port 3"));
  EXPECT_TRUE(Exists("")) << "the device map itself stays";
}

TEST_F(DeviceMapTest, ClaimedEntryIsATapeAndEmptyBusHasOnlyItsKeys) {
  BusInfo info;
  info.Add(5, 1, kId);
  ASSERT_EQ(CreateHardwareDeviceMapRegistryEntries(info.bytes(), "Scsi1:"), 0u);
  EXPECT_EQ(Value("Scsi Port 1\\Scsi Bus 0\\Target Id 5\\Logical Unit Id 0", "Type"),
            Bytes("MediumTapePeripheral"));

  // With a unit count of 0 the first-entry offset is not followed, so only the initiator key
  // appears.
  BusInfo empty;
  ASSERT_EQ(CreateHardwareDeviceMapRegistryEntries(empty.bytes(), "Scsi2:"), 0u);
  RegKey bus;
  ASSERT_EQ(reg::OpenKey(RegKey::LocalMachine(),
                         std::string(kScsiDeviceMapKey) + "\\Scsi Port 2\\Scsi Bus 0", &bus),
            0u);
  DWORD subkeys = 0;
  ASSERT_EQ(reg::QueryInfoKey(bus, &subkeys, nullptr), 0u);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_TRUE(Exists("Scsi Port 2\\Scsi Bus 0\\Initiator Id 7"));
}

// In "70" the 7 counts, not the 0, and in "Scsi7x" the last character does not matter. "7" is too
// short to have a next-to-last character.
TEST_F(DeviceMapTest, PortNumberIsTheNextToLastCharacter) {
  struct Case {
    const char* name;
    bool ok;
    int port;
  };
  for (Case c : {Case{"\\\\.\\Scsi7:", true, 7}, Case{"Scsi7x", true, 7}, Case{"70", true, 7},
                 Case{"\\\\.\\Scsi:", false, 0}, Case{"7", false, 0}, Case{"", false, 0}}) {
    SCOPED_TRACE(c.name);
    int port = -1;
    EXPECT_EQ(ScsiPortNumber(c.name, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(port, c.port);
    }
  }
  BusInfo info;
  info.Add(2, 0, kId);
  EXPECT_EQ(CreateHardwareDeviceMapRegistryEntries(info.bytes(), "Scsi:"), 13u);
  EXPECT_EQ(DestroyHardwareMap("x"), 13u);
}

// A missing port key counts as removed, but a missing device map is an error, for removal and
// creation alike.
TEST_F(DeviceMapTest, RemovalOfMissingEntriesSucceeds) {
  EXPECT_EQ(DestroyHardwareMap("Scsi4:"), 0u);
  RegKey scsi;
  ASSERT_EQ(reg::OpenKey(RegKey::LocalMachine(), "HARDWARE\\Devicemap", &scsi), 0u);
  ASSERT_EQ(reg::DeleteKey(scsi, "Scsi"), 0u);
  EXPECT_EQ(DestroyHardwareMap("Scsi4:"), ERROR_FILE_NOT_FOUND);
  BusInfo info;
  EXPECT_EQ(CreateHardwareDeviceMapRegistryEntries(info.bytes(), "Scsi4:"), ERROR_FILE_NOT_FOUND);
}

// A damaged description must not make the walk read outside the buffer; the
// entries written up to the damage are left for the caller to remove.
TEST_F(DeviceMapTest, OffsetsOutsideTheBufferAreRefused) {
  struct Case {
    const char* what;
    void (*damage)(BusInfo&);
  };
  // At 1020 and 1016 only 4 and 8 bytes are left for a 12-byte header. With 200 units, the second
  // entry's link of 0 leads to the start of the buffer, where bytes 4 to 7 read as a length of
  // 1992, more than the 1004 left after byte 20. With 255 buses, bus 2 is read at byte 20, inside
  // the first entry, and its first offset is four spaces, 0x20202020.
  const Case cases[] = {
      {"first entry past the end", [](BusInfo& b) { b.Put32(8, 1020); }},
      {"huge first offset", [](BusInfo& b) { b.Put32(8, 0xFFFFFFF0u); }},
      {"next offset past the end", [](BusInfo& b) { b.Put32(12 + 8, 1016); }},
      {"identifier longer than the buffer", [](BusInfo& b) { b.Put32(92 + 4, 0xFFFFFFFFu); }},
      {"more units than entries", [](BusInfo& b) { b.bytes()[4] = 200; }},
      {"bus data past the end", [](BusInfo& b) { b.bytes()[0] = 255; }},
  };
  // Every case gets a new buffer, with entries at 12 and 92, and must leave no port key after the
  // removal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BusInfo info;
    info.Add(2, 0, kId);
    info.Add(3, 0, kId);
    c.damage(info);
    EXPECT_EQ(CreateHardwareDeviceMapRegistryEntries(info.bytes(), "Scsi5:"), 13u);
    EXPECT_EQ(DestroyHardwareMap("Scsi5:"), 0u);
    EXPECT_FALSE(Exists("Scsi Port 5"));
  }
  EXPECT_EQ(CreateHardwareDeviceMapRegistryEntries({}, "Scsi5:"), 13u);
}

TEST_F(DeviceMapTest, FailedWriteReturnsTheRegistryError) {
  BusInfo info;
  // The eighth write, the key of target 3, is the one that fails, so target 2 is there and target
  // 3 is not.
  for (std::uint8_t t : {2, 3, 4}) info.Add(t, 0, kId);
  // Port key, "Driver", bus key, initiator, first unit and its two values pass.
  reg::InjectWriteFailureForTesting(7, ERROR_HANDLE_DISK_FULL);
  EXPECT_EQ(CreateHardwareDeviceMapRegistryEntries(info.bytes(), "Scsi6:"), ERROR_HANDLE_DISK_FULL);
  // Ends the injected failure before the removal is tried.
  reg::InjectWriteFailureForTesting(0, 0);
  EXPECT_TRUE(Exists("Scsi Port 6\\Scsi Bus 0\\Target Id 2\\Logical Unit Id 0"));
  EXPECT_FALSE(Exists("Scsi Port 6\\Scsi Bus 0\\Target Id 3"));
  EXPECT_EQ(DestroyHardwareMap("Scsi6:"), 0u);
  EXPECT_FALSE(Exists("Scsi Port 6"));
}

TEST_F(DeviceMapTest, EntriesAreVolatile) {
  BusInfo info;
  info.Add(2, 0, kId);
  ASSERT_EQ(CreateHardwareDeviceMapRegistryEntries(info.bytes(), "Scsi3:"), 0u);
  // A new boot id stands for a restart, which volatile keys do not survive.
  root_.ChangeBootId("next-boot");
  EXPECT_FALSE(Exists("Scsi Port 3"));
}

}  // namespace
}  // namespace tessera::portlink
