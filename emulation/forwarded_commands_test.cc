// The forwarded commands, end to end through the entry against the simulated
// library; INQUIRY's unique serial number page.
#include "emulation/forwarded_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulation/request_entry.h"
#include "emulation/testing/scsi_request.h"
#include "emulation/testing/simulated_split_library.h"

namespace tessera::emulation {
namespace {

using testing::Request;
using testing::ScsiAnswer;
using testing::Send;

std::string Text(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t n) {
  return std::string(data.begin() + from, data.begin() + from + n);
}

class ForwardedCommandsTest : public ::testing::Test {
 protected:
  void Start(testing::SimulatedSplitOptions options = {}) {
    library_ = std::make_unique<testing::SimulatedSplitLibrary>(std::move(options));
    ASSERT_TRUE(library_->Start()) << library_->Output();
  }
  std::unique_ptr<testing::SimulatedSplitLibrary> library_;
};

// The command reaches the library as the host sent it (lengths limited to
// the host's data area) and its answer comes back unchanged.
TEST_F(ForwardedCommandsTest, CommandsReachTheLibraryAsSent) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::uint32_t data_in;
    std::vector<std::uint8_t> sent;  // the CDB the library received, as far as given
    std::string answer_text;         // at answer byte text_at, when given
    std::size_t text_at = 8;
  };
  // The first TEST UNIT READY and INQUIRY: nothing is known of the library yet.
  const Case cases[] = {
      {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, {0x00}, ""},
      {"standard inquiry",
       {0x12, 0, 0, 0, 36, 0},
       36,
       {0x12, 0, 0, 0, 255},
       "SIMLIB  SPLIT LIBRARY"},
      {"serial number page", {0x12, 1, 0x80, 0, 64, 0}, 64, {0x12, 1, 0x80}, "00ABC123", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = library_->Commands().size();
    const ScsiAnswer answer = Send(Request(c.cdb, c.data_in));
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.scsi_status, 0);
    const auto commands = library_->Commands();
    ASSERT_EQ(commands.size(), before + 1);
    const std::vector<std::uint8_t> got(commands.back().cdb.begin(),
                                        commands.back().cdb.begin() + c.sent.size());
    EXPECT_EQ(got, c.sent);
    if (!c.answer_text.empty()) {
      EXPECT_EQ(Text(answer.data, c.text_at, c.answer_text.size()), c.answer_text);
    }
  }
}

// Questions answered without the library, once it is known to be ready and
// its INQUIRY answers are kept; what would tell of the whole library is
// refused, before the library.
TEST_F(ForwardedCommandsTest, QuestionsAreAnsweredWithoutTheLibrary) {
  Start();
  ASSERT_EQ(Send(Request({0x00, 0, 0, 0, 0, 0})).scsi_status, 0);
  ASSERT_EQ(Send(Request({0x12, 0, 0, 0, 36, 0}, 36)).scsi_status, 0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::uint32_t data_in;
    std::vector<std::uint8_t> answer;  // its start; the sense key and ASC when refused
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
  };
  const Case cases[] = {
      {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, {}},
      {"standard inquiry again", {0x12, 0, 0, 0, 36, 0}, 36, {0x08, 0x00}},
      {"report luns", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32,
       {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"report luns, short allocation", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 8, {}, 5, 0x24},
      {"log sense, supported pages", {0x4D, 0, 0x00, 0, 0, 0, 0, 0, 64, 0}, 64,
       {0x00, 0x00, 0x00, 0x01, 0x00}},
      {"log sense, library counters", {0x4D, 0, 0x30, 0, 0, 0, 0, 0, 64, 0}, 64, {}, 5, 0x24},
      {"log sense, cut to 2 bytes", {0x4D, 0, 0x00, 0, 0, 0, 0, 0, 2, 0}, 64, {0x00, 0x00}},
      {"vendor inquiry page", {0x12, 1, 0xCC, 0, 64, 0}, 64, {}, 5, 0x24},
      {"read buffer", {0x3C, 0x02, 0x00, 0, 64, 0, 0, 0, 0, 0}, 64, {}, 5, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = library_->Commands().size();
    const ScsiAnswer answer = Send(Request(c.cdb, c.data_in));
    EXPECT_EQ(library_->Commands().size(), before) << "reached the library";
    if (c.key == 0) {
      EXPECT_EQ(answer.scsi_status, 0);
      ASSERT_GE(answer.data.size(), c.answer.size());
      EXPECT_EQ(std::vector<std::uint8_t>(answer.data.begin(), answer.data.begin() + c.answer.size()),
                c.answer);
    } else {
      EXPECT_EQ(answer.scsi_status, 2);
      EXPECT_EQ(answer.key(), c.key);
      EXPECT_EQ(answer.asc(), c.asc);
    }
  }
}

// INITIALIZE ELEMENT STATUS, in either form, reaches the library as the
// range form over the virtual library's own elements only.
TEST_F(ForwardedCommandsTest, InitializeElementStatusCoversOnlyTheOwnElements) {
  Start();
  for (const std::vector<std::uint8_t>& cdb :
       {std::vector<std::uint8_t>{0x07, 0, 0, 0, 0, 0},
        std::vector<std::uint8_t>{0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(int{cdb[0]});
    const std::size_t before = library_->Commands().size();
    ASSERT_EQ(Send(Request(cdb, 0, 0)).scsi_status, 0);
    const auto commands = library_->Commands();
    ASSERT_GT(commands.size(), before);
    std::vector<std::uint16_t> covered;
    for (std::size_t i = before; i < commands.size(); ++i) {
      ASSERT_EQ(commands[i].op, 0xE7);
      ASSERT_EQ(commands[i].cdb[1] & 0x01, 1) << "RANGE";
      const std::uint16_t first = testing::Be16(commands[i].cdb, 2);
      for (std::uint16_t k = 0; k < testing::Be16(commands[i].cdb, 6); ++k) {
        covered.push_back(static_cast<std::uint16_t>(first + k));
      }
    }
    for (const std::uint16_t b_element : {0x02, 0x04, 0x25, 0x26, 0x27, 0x28}) {
      EXPECT_EQ(std::count(covered.begin(), covered.end(), b_element), 0) << b_element;
    }
    for (const std::uint16_t a_element : {0x00, 0x01, 0x03, 0x10, 0x11, 0x20, 0x24, 0x29}) {
      EXPECT_EQ(std::count(covered.begin(), covered.end(), a_element), 1) << a_element;
    }
  }
}

TEST_F(ForwardedCommandsTest, FailureCarriesTheLibrarysSense) {
  testing::SimulatedSplitOptions options;
  options.extra_description = "fault becoming_ready 600000\n";
  Start(options);
  const ScsiAnswer answer = Send(Request({0x00, 0, 0, 0, 0, 0}));
  EXPECT_EQ(answer.scsi_status, 2);
  EXPECT_EQ(answer.status & 0xFF, 2u);
  EXPECT_EQ(answer.returned_length, kFailedReturnedLength);
  EXPECT_EQ(answer.key(), 0x02) << "NOT READY";
  EXPECT_EQ(answer.asc(), 0x04);
  EXPECT_EQ(answer.ascq(), 0x01);
  const auto log = library_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].op, 0x03) << "the sense is fetched right after the command";
}

TEST_F(ForwardedCommandsTest, SerialNumberPageIsUniquePerVirtualLibrary) {
  testing::SimulatedSplitOptions options;
  options.virtual_libraries = {{0, 0, 3, {5}}, {1, 3, 6, {6}}, {3, 6, 9, {7, 8}}};
  Start(options);
  struct Case {
    std::uint8_t target;
    std::string serial;
  };
  for (const Case& c : {Case{0, "00ABC123"}, Case{1, "01ABC123"}, Case{3, "03ABC123"}}) {
    SCOPED_TRACE(c.serial);
    const ScsiAnswer answer = Send(Request({0x12, 1, 0x80, 0, 255, 0}, 255, c.target));
    ASSERT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.data[1], 0x80);
    EXPECT_EQ(answer.data[3], 8) << "page length 6 + 2";
    EXPECT_EQ(Text(answer.data, 4, 8), c.serial);
  }
}

// However little of the page the host has room for, what it gets is the
// start of the rewritten page and nothing is written past its data area.
TEST_F(ForwardedCommandsTest, SerialNumberRewriteStaysInsideWhatTheHostReceives) {
  Start();
  const std::vector<std::uint8_t> full = {0x08, 0x80, 0x00, 8,   '0', '1',
                                          'A',  'B',  'C',  '1', '2', '3'};
  for (std::uint32_t room : {0u, 2u, 4u, 5u, 7u, 12u}) {
    SCOPED_TRACE(room);
    auto buffer = testing::MakePassThroughBuffer(Request({0x12, 1, 0x80, 0, 255, 0}, room, 1));
    CHGEMUConvertDriverBufferToIOCTL(buffer.get());
    const ScsiAnswer answer = testing::ReadAnswer(*buffer);
    ASSERT_EQ(answer.status, 0u);
    for (std::uint32_t i = 0; i < room; ++i) EXPECT_EQ(answer.data[i], full[i]) << "byte " << i;
    const std::uint8_t* after = buffer->IoBuffer + kDriverDataOffset + room;
    for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(after[i], 0) << "byte " << room + i;
  }
}

// A failed serial number page comes back as the raw library left it, with
// its sense: here the physical library cannot be reached at all.
TEST_F(ForwardedCommandsTest, FailedSerialNumberPageIsNotRewritten) {
  Start();
  ChgemuState().Table.Devices[0].ScsiId = 14;  // no library there
  const ScsiAnswer answer = Send(Request({0x12, 1, 0x80, 0, 64, 0}, 64, 1));
  EXPECT_EQ(answer.scsi_status, 2);
  EXPECT_NE(answer.status, 0u);
  EXPECT_EQ(answer.key(), kSenseKeyHardwareError);
  EXPECT_TRUE(answer.data.empty()) << "nothing returned";
}

}  // namespace
}  // namespace tessera::emulation
