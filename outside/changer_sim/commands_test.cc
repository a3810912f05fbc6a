// The command set against a small library: one table of named cases, each a
// CDB with the status and sense it must get and what its data must hold.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "outside/changer_sim/commands.h"

namespace tessera::changer_sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Picker 0x0000, drives 0x0001-0x0002, mail slot 0x0010, slots 0x0020-0x0023.
// Slots 0x20, 0x21 and 0x23 (cleaning) are full; drive 0x0002 holds a
// cartridge that came from slot 0x22.
struct Library {
  // Geometry pairs are first address and count, in the order picker, slots, mail slot, drives. The
  // element address mode page lists them in the same order.
  Identity identity{"SIMLIB", "TESTLIB", "1.00", "SN-0042"};
  Geometry geometry{{0x0000, 1}, {0x0020, 4}, {0x0010, 1}, {0x0001, 2}};
  // An element with no entry is empty, here slot 0x22, drive 0x01 and the mail slot. The last
  // field is the slot a cartridge came from, when it has one.
  Positions positions{{0x20, {"A00001", false, {}}},
                      {0x21, {"A00002", false, {}}},
                      {0x23, {"CLN001", true, {}}},
                      {0x02, {"B00001", false, 0x22}}};
  // Completed and failed moves differ, so a reply that swapped them would fail its case.
  Counters counters{7, 1};
};

// Runs one CDB as the changer would, after the checks every command shares.
Reply Answer(const Library& lib, const Bytes& cdb, const Bytes& data_out = {},
             std::uint32_t capacity = 4096) {
  const CommandInfo* info = FindCommand(cdb[0]);
  if (info == nullptr) return CheckCondition(scsi::kSenseInvalidOpcode);
  // This must come before the switch: the handlers get the CDB only once its length is known to
  // match its group.
  if (auto err = CheckCdb(*info, cdb, capacity, data_out.size())) return *err;
  switch (cdb[0]) {
    case scsi::kInquiry:
      return Inquiry(lib.identity, lib.counters, cdb);
    case scsi::kModeSense6:
      return ModeSense(lib.geometry, cdb);
    case scsi::kModeSelect6:
      return ModeSelect(lib.geometry, cdb, data_out);
    case scsi::kReadElementStatus:
      return ReadElementStatus(lib.geometry, lib.positions, cdb, lib.identity.serial);
    case scsi::kModeSense10:
      return ModeSense10(lib.geometry, cdb);
    case scsi::kPositionToElement:
      return PositionToElement(lib.geometry, cdb);
    case scsi::kInitializeElementStatusWithRange:
      if (auto r = CheckInitializeRange(lib.geometry, cdb)) return *r;
      return Reply{};
    case scsi::kExchangeMedium: {
      auto plan = PlanExchange(lib.geometry, lib.positions, cdb);
      // A variant holding a Reply means the move was refused. A plan is dropped without being
      // applied, so these cases test the checks alone.
      if (auto* r = std::get_if<Reply>(&plan)) return *r;
      return Reply{};
    }
    case scsi::kLogSense:
      return LogSense(lib.counters, cdb);
    case scsi::kReadBuffer:
      return ReadBuffer(lib.identity, lib.counters, cdb);
    case scsi::kRequestSense:
      return RequestSense(std::nullopt, cdb);
    case scsi::kMoveMedium: {
      auto plan = PlanMove(lib.geometry, lib.positions, cdb);
      if (auto* r = std::get_if<Reply>(&plan)) return *r;
      return Reply{};
    }
  }
  // Commands without a case above, such as TEST UNIT READY, answer GOOD once the shared checks
  // have passed.
  return Reply{};
}

// In byte1 the low four bits are the element type (0 for all types) and 0x10 is VOLTAG, so 0x12
// asks for slots with their volume tags.
Bytes Res(std::uint8_t byte1, std::uint16_t start, std::uint16_t count, std::uint32_t alloc) {
  Bytes c(12, 0);
  c[0] = scsi::kReadElementStatus;
  c[1] = byte1;
  scsi::PutBe16(&c[2], start);
  scsi::PutBe16(&c[4], count);
  scsi::PutBe24(&c[7], alloc);
  return c;
}

// Bit 0 of byte10 is INVERT, which PlanMove refuses.
Bytes Move(std::uint16_t transport, std::uint16_t source, std::uint16_t destination,
           std::uint8_t byte10 = 0) {
  Bytes c(12, 0);
  c[0] = scsi::kMoveMedium;
  scsi::PutBe16(&c[2], transport);
  scsi::PutBe16(&c[4], source);
  scsi::PutBe16(&c[6], destination);
  c[10] = byte10;
  return c;
}

std::string Text(const Bytes& d, std::size_t at, std::size_t n) {
  return std::string(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
}

// Addresses of the descriptors in element status data, page by page.
std::vector<std::pair<int, int>> Descriptors(const Bytes& d) {
  std::vector<std::pair<int, int>> out;  // (type, address)
  // The first page follows the 8-byte header of the whole data.
  std::size_t at = 8;
  while (at + 8 <= d.size()) {
    // Each page has its own 8-byte header: the type in byte 0, the length of one descriptor in
    // bytes 2-3 and the length of all its descriptors in bytes 5-7.
    std::size_t len = scsi::Be16(&d[at + 2]);
    std::size_t bytes = scsi::Be24(&d[at + 5]);
    // Stops at the end of the page or of the data, whichever comes first, so data cut short by the
    // allocation length yields only whole descriptors.
    for (std::size_t p = at + 8; p + len <= at + 8 + bytes && p + len <= d.size(); p += len) {
      out.emplace_back(d[at], scsi::Be16(&d[p]));
    }
    at += 8 + bytes;
  }
  return out;
}

using Check = std::function<void(const Bytes&)>;

// Build these with Good or Fails. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores, as GoogleTest requires.
struct Case {
  const char* name;
  Bytes cdb;
  scsi::SenseCode sense;  // all zero: GOOD expected
  Check check;
  Bytes data_out;
  std::optional<std::uint16_t> field;  // sense-key specific field pointer
};

Case Good(const char* name, Bytes cdb, Check check = nullptr, Bytes data_out = {}) {
  return Case{name, std::move(cdb), {}, std::move(check), std::move(data_out), std::nullopt};
}

// The field comes before the data, so a case that sends parameters but expects no field pointer
// has to pass std::nullopt in between.
Case Fails(const char* name, Bytes cdb, scsi::SenseCode sense,
           std::optional<std::uint16_t> field = std::nullopt, Bytes data_out = {}) {
  return Case{name, std::move(cdb), sense, nullptr, std::move(data_out), field};
}

// Test names say which case failed; the bytes of the case would not.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandTest, AnswersAsTheCommandSetSays) {
  const Case& c = GetParam();
  // Each case gets a fresh Library, so no case depends on another or on their order.
  Reply r = Answer(Library{}, c.cdb, c.data_out);
  if (c.sense == scsi::SenseCode{}) {
    ASSERT_EQ(r.status, scsi::kGood) << "sense " << int(scsi::SenseCodeOf(r.sense).asc);
  } else {
    ASSERT_EQ(r.status, scsi::kCheckCondition);
    EXPECT_EQ(scsi::SenseCodeOf(r.sense), c.sense);
    // Fatal on purpose: the lines below index up to byte 17, which needs all 18 bytes.
    ASSERT_EQ(r.sense.size(), scsi::kFixedSenseLength);
    EXPECT_EQ(r.sense[0], 0x70);
    // The additional length counts what follows byte 7: 18 - 8 = 10.
    EXPECT_EQ(r.sense[7], 10);
    if (c.field) {
      // The top bit of byte 15 says that the pointer is valid; bytes 16-17 then hold it
      // big-endian.
      EXPECT_TRUE(r.sense[15] & 0x80) << "field pointer expected";
      EXPECT_EQ(scsi::Be16(&r.sense[16]), *c.field);
    }
  }
  if (c.check) c.check(r.data);
}

// MODE SENSE of every page, current values, with block descriptor: what a
// MODE SELECT may send back unchanged.
Bytes CurrentModeData() {
  // The reply is 32 bytes: a 4-byte header, an 8-byte block descriptor and the 20 bytes of page
  // 0x1D. The MODE SELECT cases rely on this, with 32 as their list length and the page starting
  // at byte 12.
  Reply r = Answer(Library{}, {scsi::kModeSense6, 0x00, 0x1D, 0, 255, 0});
  Bytes d = r.data;
  // Byte 0 is the mode data length in MODE SENSE but reserved in MODE SELECT, so it has to be
  // cleared before the data is sent back.
  d[0] = 0;
  return d;
}

// Makes a faulty parameter list from a good one. With position 12 + 9 and value 9 it turns the
// slot count in the element address page from 4 into 9, a change to a field that is not
// changeable.
Bytes WithByte(Bytes d, std::size_t at, std::uint8_t v) {
  d[at] = v;
  return d;
}

// Initialised before main, and the MODE SELECT rows already run commands through Answer at that
// point. The table FindCommand searches is constexpr, so it is ready by then.
const std::vector<Case> kCases = {
    // INQUIRY
    Good("InquiryStandard", {0x12, 0, 0, 0, 96, 0},
         [](const Bytes& d) {
           // The CDB allows 96 bytes, but the reply is not padded up to the allocation length.
           ASSERT_EQ(d.size(), 36u);
           EXPECT_EQ(d[0], 0x08);  // medium changer
           // Counts the bytes after byte 4: 36 - 5 = 31.
           EXPECT_EQ(d[4], 31);    // additional length
           // Vendor, product and revision are blank-padded to 8, 16 and 4 characters, 28 in all.
           EXPECT_EQ(Text(d, 8, 28), "SIMLIB  TESTLIB         1.00");
         }),
    Good("InquiryCutToAllocationLength", {0x12, 0, 0, 0, 10, 0},
         [](const Bytes& d) { EXPECT_EQ(d.size(), 10u); }),
    Fails("InquiryPageWithoutEvpd", {0x12, 0, 0x80, 0, 96, 0}, scsi::kSenseInvalidFieldInCdb, 2),
    Good("InquirySupportedPages", {0x12, 1, 0x00, 0, 96, 0},
         [](const Bytes& d) {
           // The 4 is the number of page codes that follow, and the codes are in ascending order.
           EXPECT_EQ(d, (Bytes{0x08, 0, 0, 4, 0x00, 0x80, 0x83, 0xCC}));
         }),
    Good("InquiryUnitSerialNumber", {0x12, 1, 0x80, 0, 96, 0},
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 4u + 7);
           EXPECT_EQ(d[3], 7);
           EXPECT_EQ(Text(d, 4, 7), "SN-0042");
         }),
    Good("InquiryDeviceIdentification", {0x12, 1, 0x83, 0, 255, 0},
         [](const Bytes& d) {
           // A page header of 4, a descriptor header of 4, vendor and product padded to 8 + 16 =
           // 24, then the 7 characters of the serial number.
           ASSERT_EQ(d.size(), 4u + 4 + 24 + 7);
           EXPECT_EQ(d[4] & 0x0F, 2);  // ASCII
           EXPECT_EQ(d[5] & 0x0F, 1);  // T10 vendor identification
           EXPECT_EQ(Text(d, 8, 31), "SIMLIB  TESTLIB         SN-0042");
         }),
    Good("InquiryVendorPage", {0x12, 1, 0xCC, 0, 255, 0},
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 28u);
           EXPECT_EQ(scsi::Be32(&d[4]), 7u);
           EXPECT_EQ(scsi::Be32(&d[8]), 1u);
         }),
    Fails("InquiryUnknownPage", {0x12, 1, 0x81, 0, 96, 0}, scsi::kSenseInvalidFieldInCdb, 2),
    // MODE SENSE(6)
    Good("ModeSenseElementPageWithBlockDescriptor", {0x1A, 0, 0x1D, 0, 255, 0},
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 4u + 8 + 20);
           // The length byte does not count itself, so it is 31 for 32 bytes.
           EXPECT_EQ(d[0], d.size() - 1);
           EXPECT_EQ(d[3], 8);
           // After the page code and the length 18 come address and count pairs: picker 0 and 1,
           // slots 0x20 and 4, mail slot 0x10 and 1, drives 1 and 2. Two zero bytes end the page.
           EXPECT_EQ(Bytes(d.begin() + 12, d.end()),
                     (Bytes{0x1D, 18, 0, 0, 0, 1, 0, 0x20, 0, 4, 0, 0x10, 0, 1, 0, 1, 0, 2, 0, 0}));
         }),
    Good("ModeSenseElementPageDbd", {0x1A, 0x08, 0x1D, 0, 255, 0},
         [](const Bytes& d) {
           // DBD (0x08 in byte 1) leaves out the block descriptor, so the page starts at byte 4
           // instead of 12.
           ASSERT_EQ(d.size(), 24u);
           EXPECT_EQ(d[3], 0);
           EXPECT_EQ(d[4], 0x1D);
         }),
    Good("ModeSenseChangeableValuesAreZero", {0x1A, 0x08, 0x40 | 0x1D, 0, 255, 0},
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 24u);
           EXPECT_EQ(d[4], 0x1D);
           // With 0x40 in byte 2 the reply is a mask of changeable bits. The page code and length
           // are still real, so the comparison starts behind them, at byte 6.
           EXPECT_EQ(Bytes(d.begin() + 6, d.end()), Bytes(18, 0));
         }),
    Good("ModeSenseAllPages", {0x1A, 0x08, 0x3F, 0, 255, 0},
         [](const Bytes& d) {
           // Page 0x1D takes 20 bytes from byte 4, page 0x1E 4 bytes from byte 24 and page 0x1F 20
           // bytes from byte 28.
           ASSERT_EQ(d.size(), 4u + 20 + 4 + 20);
           EXPECT_EQ(d[4], 0x1D);
           EXPECT_EQ(d[24], 0x1E);
           EXPECT_EQ(d[28], 0x1F);
         }),
    Good("ModeSenseCutKeepsFullLength", {0x1A, 0x08, 0x1D, 0, 6, 0},
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 6u);
           // The length still describes the uncut data: 24 - 1 = 23.
           EXPECT_EQ(d[0], 23);
         }),
    Fails("ModeSenseSavedValues", {0x1A, 0x08, 0xC0 | 0x1D, 0, 255, 0},
          scsi::kSenseSavingNotSupported, 2),
    Fails("ModeSenseUnknownPage", {0x1A, 0x08, 0x10, 0, 255, 0}, scsi::kSenseInvalidFieldInCdb, 2),
    Fails("ModeSenseSubpage", {0x1A, 0x08, 0x1D, 1, 255, 0}, scsi::kSenseInvalidFieldInCdb, 3),
    // MODE SELECT(6)
    Good("ModeSelectCurrentValues", {0x15, 0x10, 0, 0, 32, 0}, nullptr, CurrentModeData()),
    Fails("ModeSelectChangedField", {0x15, 0x10, 0, 0, 32, 0}, scsi::kSenseInvalidFieldInParameters,
          12 + 9, WithByte(CurrentModeData(), 12 + 9, 9)),
    Fails("ModeSelectTruncatedPage", {0x15, 0x10, 0, 0, 20, 0}, scsi::kSenseParameterListLength,
          std::nullopt, CurrentModeData()),
    Fails("ModeSelectUnknownPage", {0x15, 0x10, 0, 0, 32, 0}, scsi::kSenseInvalidFieldInParameters,
          12, WithByte(CurrentModeData(), 12, 0x10)),
    Fails("ModeSelectSave", {0x15, 0x11, 0, 0, 32, 0}, scsi::kSenseInvalidFieldInCdb, 1,
          CurrentModeData()),
    Fails("ModeSelectListLongerThanData", {0x15, 0x10, 0, 0, 40, 0}, scsi::kSenseInvalidFieldInCdb,
          4, CurrentModeData()),
    // READ ELEMENT STATUS
    Good("ElementStatusAllTypesInAddressOrder", Res(0x00, 0, 0xFFFF, 4096),
         [](const Bytes& d) {
           // One picker, two drives, one mail slot and four slots make 8.
           EXPECT_EQ(scsi::Be16(&d[2]), 8);
           EXPECT_EQ(scsi::Be24(&d[5]), d.size() - 8);
           // Pages follow the addresses, not the type codes, so the types come as 1, 4, 3, 2.
           EXPECT_EQ(Descriptors(d), (std::vector<std::pair<int, int>>{{1, 0x00},
                                                                       {4, 0x01},
                                                                       {4, 0x02},
                                                                       {3, 0x10},
                                                                       {2, 0x20},
                                                                       {2, 0x21},
                                                                       {2, 0x22},
                                                                       {2, 0x23}}));
         }),
    Good("ElementStatusStorageWithVolumeTags", Res(0x12, 0x20, 4, 4096),
         [](const Bytes& d) {
           // The volume tag adds 36 bytes to the 12 of a plain descriptor, hence 48. The first
           // descriptor starts at byte 16, behind the two 8-byte headers.
           ASSERT_EQ(d.size(), 8u + 8 + 4 * 48);
           EXPECT_EQ(d[8], 2);
           EXPECT_EQ(d[9], 0x80);  // PVOLTAG
           EXPECT_EQ(scsi::Be16(&d[10]), 48);
           EXPECT_EQ(d[16 + 2] & 0x01, 1);  // 0x20 full
           EXPECT_EQ(Text(d, 16 + 12, 32), "A00001" + std::string(26, ' '));
           // The third descriptor starts at 16 + 2 * 48 = 112. Empty slots still get a descriptor,
           // with the full bit clear.
           EXPECT_EQ(d[16 + 2 * 48 + 2] & 0x01, 0);  // 0x22 empty
           EXPECT_EQ(d[16 + 3 * 48 + 9] & 0x07, 2);  // 0x23: a cleaning cartridge
         }),
    Good("ElementStatusDriveReportsSource", Res(0x04, 0x02, 1, 4096),
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 8u + 8 + 12);
           // The source address in the next two bytes means something only while this bit is set.
           EXPECT_EQ(d[16 + 9] & 0x80, 0x80);  // SVALID
           EXPECT_EQ(scsi::Be16(&d[16 + 10]), 0x22);
         }),
    Good("ElementStatusStartAndCount", Res(0x02, 0x21, 2, 4096),
         [](const Bytes& d) {
           EXPECT_EQ(scsi::Be16(&d[0]), 0x21);
           // The count limits the elements reported, so 0x23 is left out although it exists.
           EXPECT_EQ(Descriptors(d), (std::vector<std::pair<int, int>>{{2, 0x21}, {2, 0x22}}));
         }),
    Good("ElementStatusHeaderOnlyKeepsCounts", Res(0x02, 0x20, 4, 8),
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 8u);
           EXPECT_EQ(scsi::Be16(&d[2]), 4);
           // Both counts describe the whole report, an 8-byte page header and four descriptors of
           // 12, so an initiator can ask for the header first and then size its buffer.
           EXPECT_EQ(scsi::Be24(&d[5]), 8u + 4 * 12);
         }),
    Fails("ElementStatusUnknownType", Res(0x05, 0, 10, 4096), scsi::kSenseInvalidFieldInCdb, 1),
    Fails("ElementStatusStartBeyondLastElement", Res(0x02, 0x24, 10, 4096),
          scsi::kSenseInvalidElementAddress, 2),
    Good("ElementStatusDeviceIdentifiers", {0xB8, 0x04, 0, 1, 0, 2, 0x03, 0, 1, 0, 0, 0},
         [](const Bytes& d) {
           // Drives carry an ASCII identifier of 32 bytes after the 12.
           EXPECT_EQ(scsi::Be16(&d[10]), 12 + 4 + 32);
           ASSERT_EQ(d.size(), 8u + 8 + 2 * 48);
           // The identifier follows the 12 plain bytes with a 4-byte header of its own: the code
           // set (2 is ASCII) first and the length last.
           EXPECT_EQ(d[16 + 12], 0x02);
           EXPECT_EQ(d[16 + 15], 32);
           // The second drive's descriptor starts at 16 + 48 = 64, and its text 12 + 4 bytes
           // later.
           EXPECT_EQ(Text(d, 16 + 48 + 16, 14), "SN-0042-DRIVE2");
         }),
    Fails("ElementStatusReservedByte6", {0xB8, 0x04, 0, 1, 0, 2, 0x04, 0, 1, 0, 0, 0},
          scsi::kSenseInvalidFieldInCdb, 6),
    // MODE SENSE(10), POSITION TO ELEMENT, INITIALIZE ELEMENT STATUS WITH
    // RANGE, EXCHANGE MEDIUM
    Good("ModeSense10ElementPage", {0x5A, 0x08, 0x1D, 0, 0, 0, 0, 0, 255, 0},
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 8u + 20);
           // The length field is two bytes wide here and does not count itself: 28 - 2 = 26.
           EXPECT_EQ(scsi::Be16(&d[0]), 26);
           EXPECT_EQ(d[8], 0x1D);
           // The page is the one MODE SENSE(6) gives, with the drives' first address at offset 14;
           // only the header in front is longer.
           EXPECT_EQ(scsi::Be16(&d[8 + 14]), 0x01);  // first drive
         }),
    Good("PositionToSlot", {0x2B, 0, 0, 0, 0, 0x21, 0, 0, 0, 0}),
    Fails("PositionToNoElement", {0x2B, 0, 0, 0, 0x40, 0, 0, 0, 0, 0},
          scsi::kSenseInvalidElementAddress, 4),
    Good("InitializeRange", {0xE7, 0x01, 0, 0x20, 0, 0, 0, 2, 0, 0}),
    Fails("InitializeRangePastTheElements", {0xE7, 0x01, 0x40, 0, 0, 0, 0, 2, 0, 0},
          scsi::kSenseInvalidElementAddress, 2),
    Good("ExchangeSlotAndDrive", {0xA6, 0, 0, 0, 0, 0x20, 0, 0x02, 0, 0x20, 0, 0}),
    Fails("ExchangeWithEmptyFirstDestination", {0xA6, 0, 0, 0, 0, 0x20, 0, 0x22, 0, 0x20, 0, 0},
          scsi::kSenseSourceEmpty),
    // MOVE MEDIUM
    Good("MoveSlotToDrive", Move(0, 0x20, 0x01)),
    Good("MoveWithPickerAddressToMailSlot", Move(0x0000, 0x21, 0x10)),
    Fails("MoveFromEmptySlot", Move(0, 0x22, 0x01), scsi::kSenseSourceEmpty),
    Fails("MoveToFullDrive", Move(0, 0x20, 0x02), scsi::kSenseDestinationFull),
    Fails("MoveFromNoElement", Move(0, 0x40, 0x01), scsi::kSenseInvalidElementAddress, 4),
    Fails("MoveToPicker", Move(0, 0x20, 0x00), scsi::kSenseInvalidElementAddress, 6),
    Fails("MoveWithUnknownTransport", Move(0x05, 0x20, 0x01), scsi::kSenseInvalidElementAddress, 2),
    Fails("MoveInverted", Move(0, 0x20, 0x01, 0x01), scsi::kSenseInvalidFieldInCdb, 10),
    // LOG SENSE
    Good("LogSupportedPages", {0x4D, 0, 0x40, 0, 0, 0, 0, 0, 255, 0},
         [](const Bytes& d) {
           EXPECT_EQ(d, (Bytes{0x00, 0, 0, 2, 0x00, 0x30}));
         }),
    Good("LogCounters", {0x4D, 0, 0x40 | 0x30, 0, 0, 0, 0, 0, 255, 0},
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 4u + 16);
           // Each parameter is a 4-byte header and a 4-byte value. Behind the 4-byte page header,
           // the values therefore lie at bytes 8 and 16, and the second parameter's code at byte
           // 12.
           EXPECT_EQ(scsi::Be32(&d[8]), 7u);
           EXPECT_EQ(scsi::Be16(&d[12]), 1);
           EXPECT_EQ(scsi::Be32(&d[16]), 1u);
         }),
    Good("LogCountersFromParameterPointer", {0x4D, 0, 0x40 | 0x30, 0, 0, 0, 1, 0, 255, 0},
         [](const Bytes& d) { EXPECT_EQ(d.size(), 4u + 8); }),
    Fails("LogUnknownPage", {0x4D, 0, 0x40 | 0x31, 0, 0, 0, 0, 0, 255, 0},
          scsi::kSenseInvalidFieldInCdb, 2),
    Fails("LogSaveParameters", {0x4D, 1, 0x40 | 0x30, 0, 0, 0, 0, 0, 255, 0},
          scsi::kSenseInvalidFieldInCdb, 1),
    // READ BUFFER
    Good("ReadBufferData", {0x3C, 0x02, 0, 0, 0, 0, 0, 0, 255, 0},
         [](const Bytes& d) {
           // Vendor, product and revision take 28 bytes and the padded serial number 32, which
           // puts the moves completed at byte 60.
           ASSERT_EQ(d.size(), 64u);
           EXPECT_EQ(Text(d, 0, 6), "SIMLIB");
           EXPECT_EQ(Text(d, 28, 7), "SN-0042");
           EXPECT_EQ(scsi::Be32(&d[60]), 7u);
         }),
    Good("ReadBufferDescriptor", {0x3C, 0x03, 0, 0, 0, 0, 0, 0, 255, 0},
         [](const Bytes& d) {
           // The capacity is in the last three bytes, big-endian, and matches the 64 bytes that
           // data mode returns.
           EXPECT_EQ(d, (Bytes{0, 0, 0, 64}));
         }),
    Fails("ReadBufferOtherBuffer", {0x3C, 0x02, 5, 0, 0, 0, 0, 0, 255, 0},
          scsi::kSenseInvalidFieldInCdb, 2),
    // What every command shares
    Good("RequestSenseWithoutSense", {0x03, 0, 0, 0, 252, 0},
         [](const Bytes& d) {
           ASSERT_EQ(d.size(), 18u);
           EXPECT_EQ(d[0], 0x70);
           EXPECT_EQ(scsi::SenseCodeOf(d), scsi::SenseCode{});
         }),
    Fails("CdbShorterThanItsGroup", {0xB8, 0x02, 0, 0x20, 0, 1}, scsi::kSenseInvalidFieldInCdb, 6),
    Fails("NacaSet", {0x00, 0, 0, 0, 0, 0x04}, scsi::kSenseInvalidFieldInCdb, 5),
    Fails("AllocationLengthBeyondBuffer", Res(0x02, 0x20, 4, 5000), scsi::kSenseInvalidFieldInCdb,
          7),
};

// The generator puts the case name into the test name in place of an index, so a single case can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A library without a reader for volume tags refuses VOLTAG; one that
// reports no medium type leaves it 0 (unspecified).
TEST(ElementReportingTest, VolumeTagsAndMediumTypesMayBeMissing) {
  // Answer leaves the reporting options at their defaults, so this test calls ReadElementStatus
  // directly.
  const Library lib;
  const Reply no_tags = ReadElementStatus(lib.geometry, lib.positions, Res(0x12, 0x20, 4, 4096),
                                          lib.identity.serial, {true, false});
  ASSERT_EQ(no_tags.status, scsi::kCheckCondition);
  // Byte 12 of fixed-format sense is the additional sense code.
  EXPECT_EQ(no_tags.sense[12], 0x24);  // INVALID FIELD IN CDB
  const Reply no_types = ReadElementStatus(lib.geometry, lib.positions, Res(0x02, 0x20, 4, 4096),
                                           lib.identity.serial, {false, true});
  ASSERT_EQ(no_types.status, scsi::kGood);
  // Without VOLTAG the descriptors are 12 bytes, so the fourth one, slot 0x23, starts at 16 + 36 =
  // 52.
  ASSERT_EQ(no_types.data.size(), 8u + 8 + 4 * 12);
  EXPECT_EQ(no_types.data[16 + 2] & 0x01, 1);           // 0x20 full
  EXPECT_EQ(no_types.data[16 + 3 * 12 + 9] & 0x07, 0);  // the cleaning cartridge, unspecified
}

TEST(MoveMediumTest, AppliedMoveRemembersTheSlotItCameFrom) {
  Library lib;
  // The plans are written by hand instead of coming from PlanMove, so each must fit the positions
  // at that moment: 0x20 is full and 0x01 empty here, and the second move needs the first to have
  // filled 0x01.
  ApplyMove(lib.geometry, MovePlan{0x20, 0x01}, &lib.positions);
  ApplyMove(lib.geometry, MovePlan{0x01, 0x22}, &lib.positions);
  // A move has to erase the old entry, since a key left behind would make the element count as
  // full.
  ASSERT_EQ(lib.positions.count(0x20), 0u);
  ASSERT_EQ(lib.positions.count(0x01), 0u);
  // Out of the drive again: the source stays the slot it was loaded from.
  EXPECT_EQ(lib.positions.at(0x22), (Cartridge{"A00001", false, 0x20}));
}

}  // namespace
}  // namespace tessera::changer_sim
