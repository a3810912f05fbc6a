/*
 * Checks the adapter description against bytes written out by hand, and the adapter table against
 * its error codes. The fixture runs BuildAdapterDescription before each test, which also clears
 * what the previous test left in the process-wide state. CreateWithChangers then goes through
 * CreateAdapter and CreateChanger as a start-up would, and the tests read the result straight from
 * the shared buffer.
 */
#include "emulation/adapter_description.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "testing/machine_root.h"

namespace tessera::emulation {
namespace {

// A Description field as the device table holds it: 40 bytes, the inquiry
// identification (vendor 8, product 16, revision 4) first.
std::array<char, 40> Description(const std::string& text) {
  // Zero-filled, so a text shorter than 40 characters is followed by zeros; a longer one is cut.
  std::array<char, 40> d{};
  std::memcpy(d.data(), text.data(), std::min(text.size(), d.size()));
  return d;
}

// For n up to 99 the formatted text has 31 characters and is cut to 28, so the two digits after
// CHANGER are what tells one library from another.
std::string Identification(int n) {
  char text[64];
  std::snprintf(text, sizeof(text), "TESSERA VIRTUAL CHANGER%02d  %04d", n, n);
  return std::string(text, 28);  // vendor 8, product 16, revision 4
}

class AdapterDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BuildAdapterDescription(&capabilities_, &template_, &bus_info_), 0u);
    ASSERT_NE(bus_info_, nullptr);
  }

  // Creates one adapter with `n` virtual libraries whose ScsiId runs from 2.
  DWORD CreateWithChangers(int n, std::vector<DWORD>* results = nullptr) {
    DWORD key = 0;
    EXPECT_EQ(CreateAdapter(template_.get(), 1, n, &key), 0u);
    for (int i = 0; i < n; ++i) {
      // The added text lies past the 28 identification bytes; finding it in the buffer would mean
      // that too much was copied.
      auto d = Description(Identification(i) + "extra");
      DWORD r = CreateChanger(key, static_cast<WORD>(2 + i), d);
      // Results are collected, not checked, because the listing test expects some of these calls
      // to be refused.
      if (results != nullptr) results->push_back(r);
    }
    return key;
  }

  std::unique_ptr<IoScsiCapabilities> capabilities_;
  std::unique_ptr<ScsiAdapterBusInfo1> template_;
  // Points at the process-wide buffer, which the fixture must not free.
  std::uint8_t* bus_info_ = nullptr;
  tessera::testing::ScopedMachineRoot root_;
};

// The expected bytes of one inquiry entry.
std::vector<std::uint8_t> ExpectedEntry(std::uint8_t target, std::uint32_t next,
                                        const std::string& identification) {
  // 12 header bytes and 68 bytes of inquiry data. What is not set below stays 0 in the header and
  // a space in the data.
  std::vector<std::uint8_t> e(80, 0);
  e[1] = target;
  e[4] = 36;
  std::memcpy(&e[8], &next, 4);  // little-endian
  std::fill(e.begin() + 12, e.end(), 0x20);
  const std::uint8_t head[] = {0x08, 0x80, 0x02, 0x02, 0x1F};
  std::memcpy(&e[12], head, sizeof(head));
  std::memcpy(&e[12 + 8], identification.data(), 28);
  return e;
}

TEST_F(AdapterDescriptionTest, ThreeLibrariesByteForByte) {
  DWORD key = CreateWithChangers(3);
  EXPECT_EQ(key, kAdapterKeyBase);

  // The header: one bus, 3 logical units, initiator id 7, and the first entry at offset 12.
  std::vector<std::uint8_t> expected = {1, 0, 0, 0, 3, 7, 0, 0, 12, 0, 0, 0};
  // 12 + 80 = 92 and 12 + 160 = 172; the third entry is the last, so it carries 0.
  const std::uint32_t next[] = {92, 172, 0};
  for (int i = 0; i < 3; ++i) {
    auto e = ExpectedEntry(static_cast<std::uint8_t>(2 + i), next[i], Identification(i));
    expected.insert(expected.end(), e.begin(), e.end());
  }
  // The header and three entries take 252 bytes; the rest of what the host receives must be zero.
  expected.resize(kAdapterBusInfoSize, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(bus_info_, bus_info_ + kAdapterBusInfoSize), expected);

  // Little-endian fields: length 24, transfer length 0x00FFF000, 16 pages, no events, alignment
  // mask 0, then tagged queuing 1, scans down 0 and PIO 1.
  const std::uint8_t caps[24] = {24, 0, 0, 0, 0x00, 0xF0, 0xFF, 0, 16, 0, 0, 0,
                                 0,  0, 0, 0, 0,    0,    0,    0, 1,  0, 1, 0};
  EXPECT_EQ(std::memcmp(capabilities_.get(), caps, sizeof(caps)), 0);

  WORD devices = 0;
  EXPECT_EQ(GetDevicesOnAdapter(key, &devices), 0u);
  EXPECT_EQ(devices, 3);
}

TEST_F(AdapterDescriptionTest, ShortIdentificationKeepsSpaces) {
  DWORD key = 0;
  ASSERT_EQ(CreateAdapter(template_.get(), 1, 1, &key), 0u);
  // An array without a terminator, so the span holds exactly 4 characters and the other 24 must
  // come out as spaces.
  const char id[] = {'V', 'E', 'N', 'D'};
  ASSERT_EQ(CreateChanger(key, 0x105, id), 0u);
  EXPECT_EQ(bus_info_[12 + 1], 0x05);  // low byte of the SCSI id
  auto e = ExpectedEntry(0x05, 0, std::string("VEND") + std::string(24, ' '));
  EXPECT_EQ(std::vector<std::uint8_t>(bus_info_ + 12, bus_info_ + 92), e);
}

// However many libraries an adapter has, the part the host receives must
// describe itself: the header's count is what a walk finds, every entry lies
// whole inside the 1024 bytes, and the last one ends the chain.
TEST_F(AdapterDescriptionTest, ListingStaysInsideWhatTheHostReceives) {
  struct Case {
    int libraries;
    int listed;
  };
  // 12 and 13 lie on either side of the listing limit; 300 is more than the header's one-byte
  // count could hold.
  for (Case c : {Case{1, 1}, Case{12, 12}, Case{13, 12}, Case{40, 12}, Case{300, 12}}) {
    SCOPED_TRACE(c.libraries);
    // Each case needs a cleared buffer, or entries of the case before would show up in the zero
    // check below.
    ASSERT_EQ(BuildAdapterDescription(&capabilities_, &template_, &bus_info_), 0u);
    std::vector<DWORD> results;
    DWORD key = CreateWithChangers(c.libraries, &results);

    ASSERT_EQ(bus_info_[4], c.listed);
    std::uint32_t offset;
    // The walk goes as a host would: it starts at the offset in the header and follows each
    // entry's own next offset.
    std::memcpy(&offset, bus_info_ + 8, 4);
    for (int k = 0; k < c.listed; ++k) {
      ASSERT_NE(offset, 0u) << "entry " << k;
      ASSERT_LE(offset + sizeof(InquiryEntry), kAdapterBusInfoSize) << "entry " << k;
      EXPECT_EQ(bus_info_[offset + 1], 2 + k);
      std::memcpy(&offset, bus_info_ + offset + 8, 4);
    }
    EXPECT_EQ(offset, 0u);
    for (int i = 0; i < c.libraries; ++i) {
      EXPECT_EQ(results[i], i < c.listed ? 0u : 122u) << "library " << i;
    }
    // Nothing was written past the listed entries.
    for (std::size_t i = 12 + 80 * c.listed; i < kAdapterBusInfoBufferSize; ++i) {
      // With 13 libraries the check starts at 12 + 80 * 12 = 972 and runs to the end of the whole
      // buffer, beyond the part the host receives.
      ASSERT_EQ(bus_info_[i], 0) << "byte " << i;
    }
    // Every library still counts on the adapter, so each gets its worker.
    WORD devices = 0;
    EXPECT_EQ(GetDevicesOnAdapter(key, &devices), 0u);
    EXPECT_EQ(devices, c.libraries);
  }
}

TEST_F(AdapterDescriptionTest, SixtyFifthAdapterIsRefused) {
  DWORD key = 0;
  for (DWORD i = 0; i < kMaxAdapters; ++i) {
    ASSERT_EQ(CreateAdapter(template_.get(), 1, 2, &key), 0u);
    ASSERT_EQ(key, kAdapterKeyBase + i);
  }
  // The refused call asks for 5 logical units where the header says 2, so a header written too
  // early would differ in byte 4.
  std::vector<std::uint8_t> before(bus_info_, bus_info_ + 12);
  EXPECT_EQ(CreateAdapter(template_.get(), 1, 5, &key), 1225u);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(bus_info_, bus_info_ + 12), before);
}

TEST_F(AdapterDescriptionTest, CreateChangerWithBadKeyWritesNothing) {
  DWORD key = 0;
  ASSERT_EQ(CreateAdapter(template_.get(), 1, 3, &key), 0u);
  std::vector<std::uint8_t> before(bus_info_, bus_info_ + kAdapterBusInfoSize);
  auto d = Description(Identification(0));
  EXPECT_EQ(CreateChanger(0, 2, d), 6u);
  // The key the next adapter would get, which is not in the table yet.
  EXPECT_EQ(CreateChanger(kAdapterKeyBase + 1, 2, d), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(bus_info_, bus_info_ + kAdapterBusInfoSize), before);
}

TEST_F(AdapterDescriptionTest, TableOperationsCheckKeyAndBuffer) {
  DWORD key = 0;
  ASSERT_EQ(CreateAdapter(template_.get(), 1, 3, &key), 0u);
  char uid[32];
  // Starts at 9 so that the check for 0 shows the failed call cleared it.
  WORD count = 9;
  for (DWORD bad : {0u, kAdapterKeyBase + 1, 0x12345678u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(GetAdapterUid(bad, uid), 6u);
    EXPECT_EQ(SetAdapterUid(bad, "X"), 6u);
    EXPECT_EQ(GetDevicesOnAdapter(bad, &count), 6u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(SetDevicesOnAdapter(bad, 1), 6u);
  }
  EXPECT_EQ(GetAdapterUid(key, nullptr), 487u);
  EXPECT_EQ(SetAdapterUid(key, nullptr), 487u);
  EXPECT_EQ(GetDevicesOnAdapter(key, nullptr), 487u);

  ASSERT_EQ(SetAdapterUid(key, "TESSERA_UID_0"), 0u);
  // Filled with x so that the comparison of all 32 bytes fails if any is left unwritten.
  std::memset(uid, 'x', sizeof(uid));
  ASSERT_EQ(GetAdapterUid(key, uid), 0u);
  char expected[32] = "TESSERA_UID_0";
  EXPECT_EQ(std::memcmp(uid, expected, 32), 0);

  // A UID longer than the field is cut and stays terminated.
  ASSERT_EQ(SetAdapterUid(key, std::string(40, 'U').c_str()), 0u);
  ASSERT_EQ(GetAdapterUid(key, uid), 0u);
  EXPECT_EQ(std::string(uid, 32), std::string(31, 'U') + '\0');

  ASSERT_EQ(SetDevicesOnAdapter(key, 7), 0u);
  ASSERT_EQ(GetDevicesOnAdapter(key, &count), 0u);
  EXPECT_EQ(count, 7);
}

TEST_F(AdapterDescriptionTest, StartUpAgainClearsTheTableAndBuffer) {
  DWORD first = CreateWithChangers(2);
  std::uint8_t* again = nullptr;
  ASSERT_EQ(BuildAdapterDescription(&capabilities_, &template_, &again), 0u);
  EXPECT_EQ(again, bus_info_);  // the buffer a worker may still read stays valid
  WORD count = 0;
  // The old key must be unknown now, since the second start-up emptied the table.
  EXPECT_EQ(GetDevicesOnAdapter(first, &count), 6u);
  for (std::size_t i = 0; i < kAdapterBusInfoSize; ++i) ASSERT_EQ(again[i], 0) << i;
}

}  // namespace
}  // namespace tessera::emulation
