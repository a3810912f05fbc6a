// MODE SENSE builds the element maps and shows each virtual library its own
// element address page; MODE SELECT goes through unchanged.
#include "emulation/mode_pages.h"

#include <gtest/gtest.h>

#include <vector>

#include "emulation/element_map.h"
#include "emulation/request_entry.h"
#include "emulation/testing/scsi_request.h"
#include "emulation/testing/simulated_split_library.h"

namespace tessera::emulation {
namespace {

using testing::Be16;
using testing::ModeSenseCdb;
using testing::Request;
using testing::ScsiAnswer;
using testing::Send;

// Address and count pairs in the order they stand in the page; the defaulted comparison lets a
// test check all eight at once.
struct ElementPage {
  std::uint16_t pea, pickers, sea, slots, iea, mail_slots, dea, drives;
  friend bool operator==(const ElementPage&, const ElementPage&) = default;
};

// Skips the page code and length bytes, then reads eight two-byte values from page bytes 2-17, so
// `d` must reach at least `at` + 18 bytes. The order must match the fields of ElementPage.
ElementPage PageAt(const std::vector<std::uint8_t>& d, std::size_t at) {
  return {Be16(d, at + 2),  Be16(d, at + 4),  Be16(d, at + 6),  Be16(d, at + 8),
          Be16(d, at + 10), Be16(d, at + 12), Be16(d, at + 14), Be16(d, at + 16)};
}

// Addresses and counts both print in hex, so 10 slots appear as "a".
std::ostream& operator<<(std::ostream& os, const ElementPage& p) {
  return os << std::hex << "pea " << p.pea << "/" << p.pickers << " sea " << p.sea << "/" << p.slots
            << " iea " << p.iea << "/" << p.mail_slots << " dea " << p.dea << "/" << p.drives;
}

// Gives a reference into the live table, so a reading after Send shows what that command did to
// the maps.
const TesseraDeviceInfo& Entry(std::uint32_t index) { return ChgemuState().Table.Devices[index]; }

// Each test gets a fresh simulated library whose maps are still empty, so any map value found
// later comes from the commands the test sent.
class ModePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SimulatedSplitOptions options;
    // The tests that expect zero map fields depend on this; with maps already built they could not
    // tell whether a command left them alone.
    options.maps_built = false;
    library_ = std::make_unique<testing::SimulatedSplitLibrary>(options);
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // library that did not start.
    ASSERT_TRUE(library_->Start()) << library_->Output();
    a_ = testing::VirtualLibraryIndex(library_->options().physical, 0);
    b_ = testing::VirtualLibraryIndex(library_->options().physical, 1);
  }
  std::unique_ptr<testing::SimulatedSplitLibrary> library_;
  std::uint32_t a_ = 0;
  std::uint32_t b_ = 0;
};

TEST_F(ModePagesTest, EachVirtualLibrarySeesItsOwnElements) {
  struct Case {
    const char* name;
    std::uint8_t target;
    bool dbd;
    // The page follows the 4-byte header and, unless DBD is set, an 8-byte block descriptor: 4 + 8
    // = 12, or 4 without it.
    std::size_t page_at;
    ElementPage page;
  };
  const Case cases[] = {
      {"A with block descriptors", 0, false, 12, {0x00, 1, 0x20, 6, 0x10, 2, 0x01, 2}},
      {"A without", 0, true, 4, {0x00, 1, 0x20, 6, 0x10, 2, 0x01, 2}},
      {"B with block descriptors", 1, false, 12, {0x00, 1, 0x25, 5, 0x10, 2, 0x03, 2}},
      {"B without", 1, true, 4, {0x00, 1, 0x25, 5, 0x10, 2, 0x03, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Send(Request(ModeSenseCdb(0x1D, 255, c.dbd), 255, c.target));
    ASSERT_EQ(answer.status, 0u);
    // Header byte 3 is the block descriptor length, 8 or 0 here.
    EXPECT_EQ(answer.data[3], c.page_at - 4);
    EXPECT_EQ(answer.data[c.page_at], 0x1D);
    // The length leaves out the two leading bytes, so the whole page takes 20.
    EXPECT_EQ(answer.data[c.page_at + 1], 18);
    EXPECT_EQ(PageAt(answer.data, c.page_at), c.page);
  }
  // Entry 0 is the physical library; its map keeps all 10 slots and 4 drives although each host
  // saw only its own share.
  const TesseraDeviceInfo& p = Entry(0);
  EXPECT_EQ((ElementPage{p.MapPea, p.MapPickers, p.MapStartingSea, p.MapSlots, p.MapIea,
                         p.MapIeElements, p.MapDea, p.MapDrives}),
            (ElementPage{0x00, 1, 0x20, 10, 0x10, 2, 0x01, 4}));
  // An ending address is start + count - 1: 0x20 + 10 - 1 = 0x29 here, 0x20 + 6 - 1 = 0x25 for A
  // and 0x25 + 5 - 1 = 0x29 for B.
  EXPECT_EQ(p.MapEndingSea, 0x29);
  EXPECT_EQ(Entry(a_).MapEndingSea, 0x25);
  EXPECT_EQ(Entry(b_).MapEndingSea, 0x29);
  // These do not follow the drive addresses: B's drives start at 0x03, yet the range is 1 to 2.
  EXPECT_EQ(Entry(b_).MinDrives, 1);
  EXPECT_EQ(Entry(b_).MaxDrives, 2);
}

TEST_F(ModePagesTest, OneModeSenseGivesEverySiblingItsMap) {
  // Only target 0 asks. B's values below can be there only because the rewrite fills the maps of
  // all the virtual libraries of the parent.
  ASSERT_EQ(Send(Request(ModeSenseCdb(0x1D, 255), 255, 0)).status, 0u);
  EXPECT_EQ(Entry(a_).MapDea, 0x01);
  EXPECT_EQ(Entry(b_).MapDea, 0x03);
  EXPECT_EQ(Entry(b_).MapSlots, 5);
  EXPECT_EQ(Entry(b_).MapStartingSea, 0x25);
}

// The host may take less than the page; what it gets is still the virtual
// library's page, never the physical one.
TEST_F(ModePagesTest, ShortAllocationGetsTheStartOfTheVirtualPage) {
  // The buffer is built by hand rather than through Send, so that the bytes behind the host's data
  // area can be examined afterwards.
  auto buffer = testing::MakePassThroughBuffer(Request(ModeSenseCdb(0x1D, 12, true), 12, 1));
  CHGEMUConvertDriverBufferToIOCTL(buffer.get());
  const ScsiAnswer answer = testing::ReadAnswer(*buffer);
  ASSERT_EQ(answer.status, 0u);
  // The header takes 4 bytes and the first slot address stands at page byte 6, so it fills bytes
  // 10-11, the last two the host has room for.
  EXPECT_EQ(Be16(answer.data, 10), 0x25) << "B's first slot";
  const std::uint8_t* after = buffer->IoBuffer + kDriverDataOffset + 12;
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(after[i], 0) << "byte " << 12 + i;
  EXPECT_EQ(Entry(b_).MapStartingSea, 0x25);
  // The drive count stands at page bytes 16-17, beyond the host's 12 bytes. It is known because
  // ModeSense asks the changer for 255 bytes whatever the host allows.
  EXPECT_EQ(Entry(0).MapDrives, 4);
}

// Only the element address page describes elements: other pages, and the
// changeable-values form of the page (a mask), reach the host as the
// library gave them and leave the maps alone.
TEST_F(ModePagesTest, OtherPagesPassUnchangedAndLeaveTheMaps) {
  struct Case {
    const char* name;
    std::uint8_t page_byte;  // page control and code
    std::size_t page_at;     // where the checked page stands (DBD)
    std::vector<std::uint8_t> page;
  };
  // Nothing to or from the picker in the library's page already: unchanged.
  const std::vector<std::uint8_t> capabilities = {
      0x1F, 18, 0x0E, 0, 0, 0x0E, 0x0E, 0x0E, 0, 0, 0, 0, 0, 0x0E, 0x0E, 0x0E, 0, 0, 0, 0};
  // A mask of zeros after the page code and length: the simulated library lets no field be
  // changed.
  std::vector<std::uint8_t> changeable(20, 0);
  changeable[0] = 0x1D;
  changeable[1] = 18;
  const Case cases[] = {
      {"device capabilities", 0x1F, 4, capabilities},
      {"changeable element addresses", 0x40 | 0x1D, 4, changeable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Send(Request({0x1A, 0x08, c.page_byte, 0, 255, 0}, 255, 1));
    ASSERT_EQ(answer.status, 0u);
    const std::vector<std::uint8_t> got(answer.data.begin() + c.page_at,
                                        answer.data.begin() + c.page_at + c.page.size());
    EXPECT_EQ(got, c.page);
    // Both cases run against the same library, so a map filled by either would show here.
    EXPECT_EQ(Entry(0).MapDrives, 0);
    EXPECT_EQ(Entry(b_).MapDea, 0);
  }
}

TEST_F(ModePagesTest, AllPagesAnswerHasOnlyItsElementPageRewritten) {
  const ScsiAnswer answer = Send(Request({0x1A, 0x08, 0x3F, 0, 255, 0}, 255, 1));
  ASSERT_EQ(answer.status, 0u);
  // The page is searched for, since an all-pages answer may put others before it.
  const auto at = FindElementAddressPage(answer.data);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(PageAt(answer.data, *at), (ElementPage{0x00, 1, 0x25, 5, 0x10, 2, 0x03, 2}));
  // The pages after it are the library's.
  const std::size_t next = *at + 20;
  EXPECT_EQ(answer.data[next], 0x1E);
  // Steps over the page at `next` by its own length byte plus the two leading bytes.
  const std::size_t caps = next + 2 + answer.data[next + 1];
  EXPECT_EQ(answer.data[caps], 0x1F);
  // The rewrite clears only bit 0 of this byte, which 0x0E does not have set, so the value comes
  // through as it was.
  EXPECT_EQ(answer.data[caps + 2], 0x0E);
}

TEST_F(ModePagesTest, FailedModeSenseChangesNoMap) {
  // Saved values: the library cannot save, so it refuses.
  const ScsiAnswer answer = Send(Request({0x1A, 0x08, 0xC0 | 0x1D, 0, 255, 0}, 255, 0));
  EXPECT_EQ(answer.scsi_status, 2);
  EXPECT_EQ(answer.returned_length, 108u);
  EXPECT_EQ(answer.key(), kSenseKeyIllegalRequest);
  EXPECT_EQ(answer.asc(), 0x39);
  EXPECT_TRUE(answer.data.empty()) << "nothing returned";
  // A nonzero result skips RewriteModePages, so the maps keep their initial zeros.
  EXPECT_EQ(Entry(0).MapDrives, 0);
  EXPECT_EQ(Entry(a_).MapSlots, 0);
}

TEST_F(ModePagesTest, ModeSelectSendsTheParameterListByteForByte) {
  // A 4-byte header with no block descriptor, then page 0x1F with length 18: 4 + 2 + 18 = 24
  // bytes, the length given in the CDB. ModeSelect's scan steps from 4 to 24, finds no element
  // address page and lets the list through.
  std::vector<std::uint8_t> list = {0, 0, 0, 0, 0x1F, 18, 0x0E, 0, 0, 0x0E, 0x0E, 0x0E};
  list.resize(24, 0);
  list[4 + 13] = list[4 + 14] = list[4 + 15] = 0x0E;
  testing::ScsiRequest select = Request({0x15, 0x10, 0, 0, 24, 0});
  select.data_out = list;
  const ScsiAnswer answer = Send(select);
  EXPECT_EQ(answer.status, 0u);
  const auto commands = library_->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].op, 0x15);
  EXPECT_EQ(commands[0].data_out, list);

  // A parameter list longer than the data the host sent is not read.
  testing::ScsiRequest longer = Request({0x15, 0x10, 0, 0, 200, 0});
  // The CDB claims 200 bytes but 24 are there, so ModeSelect refuses before ForwardCommand is
  // reached and the command count stays at 1.
  longer.data_out = list;
  const ScsiAnswer refused = Send(longer);
  EXPECT_EQ(refused.scsi_status, 2);
  EXPECT_EQ(refused.key(), kSenseKeyIllegalRequest);
  EXPECT_EQ(refused.asc(), 0x24);
  EXPECT_EQ(library_->Commands().size(), 1u);
}

// Where the element address page stands in MODE SENSE(6) data.
TEST(FindElementAddressPage, FindsThePageWhereItStands) {
  // Builds header, zeroed block descriptors and pages. Byte 0 does not count itself, so one
  // 20-byte page without descriptors gives 24 bytes and the value 23.
  auto answer = [](std::uint8_t bdl, std::vector<std::vector<std::uint8_t>> pages) {
    std::vector<std::uint8_t> d = {0, 0, 0, bdl};
    d.resize(4 + bdl, 0);
    for (auto& p : pages) d.insert(d.end(), p.begin(), p.end());
    d[0] = static_cast<std::uint8_t>(d.size() - 1);
    return d;
  };
  std::vector<std::uint8_t> element(20, 0);
  element[0] = 0x1D;
  element[1] = 18;
  std::vector<std::uint8_t> geometry = {0x1E, 2, 0, 0};
  // Right page code but only 12 bytes long, so the eight values would not all fit.
  std::vector<std::uint8_t> short_page = {0x1D, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::optional<std::size_t> at;
  };
  // The mode data length still says 23 while only 12 bytes remain, so the search must also respect
  // the real size.
  std::vector<std::uint8_t> cut = answer(0, {element});
  cut.resize(12);
  std::vector<std::uint8_t> claims_less = answer(0, {element});
  // Here all 24 bytes are present, but the header vouches for only 10 + 1 = 11, and the page would
  // end at 24.
  claims_less[0] = 10;
  const Case cases[] = {
      {"alone", answer(0, {element}), 4},
      {"after block descriptors", answer(8, {element}), 12},
      {"after another page", answer(0, {geometry, element}), 8},
      {"another page only", answer(8, {geometry}), std::nullopt},
      {"page too short", answer(0, {short_page}), std::nullopt},
      {"cut off", cut, std::nullopt},
      {"beyond the mode data length", claims_less, std::nullopt},
      {"header only", {3, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindElementAddressPage(c.data), c.at);
  }
}

}  // namespace
}  // namespace tessera::emulation
