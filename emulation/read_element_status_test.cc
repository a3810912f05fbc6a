// READ ELEMENT STATUS through the entry against the simulated library: each
// virtual library sees its own elements at its own addresses, and its last
// slot stands for the shared cleaning slot.
#include "emulation/read_element_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "emulation/request_entry.h"
#include "emulation/testing/scsi_request.h"
#include "emulation/testing/simulated_split_library.h"

namespace tessera::emulation {
namespace {

using testing::Be16;
using testing::Be24;
using testing::MoveMediumCdb;
using testing::ReadElementStatusCdb;
using testing::Request;
using testing::ScsiAnswer;
using testing::Send;

// SCSI target ids of the two virtual libraries, called A and B in the cases below.
constexpr std::uint8_t kA = 0;
constexpr std::uint8_t kB = 1;

// One decoded element descriptor. `tag` stays empty unless the element is full and its page
// carries volume tags; `source` means something only with `source_valid`.
struct Element {
  std::uint8_t type = 0;
  std::uint16_t address = 0;
  bool full = false;
  bool source_valid = false;
  std::uint16_t source = 0;
  std::string tag;
};

// A decoded report. `first`, `available` and `bytes` are what the header claims, while the vectors
// hold what was really found in the data, so tests can compare the two.
struct Report {
  std::uint16_t first = 0;
  std::uint16_t available = 0;
  std::uint32_t bytes = 0;
  std::vector<std::uint8_t> page_types;
  std::vector<Element> elements;

  std::vector<std::uint16_t> addresses() const {
    std::vector<std::uint16_t> out;
    for (const Element& e : elements) out.push_back(e.address);
    return out;
  }
};

// Reads element status data as SMC-3 lays it out (independently of the
// emulation's own reader).
Report Read(const std::vector<std::uint8_t>& d) {
  Report r;
  r.first = Be16(d, 0);
  r.available = Be16(d, 2);
  r.bytes = Be24(d, 5);
  std::size_t at = 8;
  // The header's byte count leaves out the 8 header bytes. Taking the smaller limit keeps the
  // reader inside a cut report and off the unused bytes behind a short one.
  const std::size_t end = std::min<std::size_t>(d.size(), 8 + r.bytes);
  while (at + 8 <= end) {
    const std::uint8_t type = d[at] & 0x0F;
    const bool voltag = d[at + 1] & 0x80;
    const std::size_t length = Be16(d, at + 2);
    const std::size_t bytes = Be24(d, at + 5);
    r.page_types.push_back(type);
    // Steps by the page's own descriptor length and stops at a descriptor that the page or the
    // data cuts off.
    for (std::size_t p = at + 8; p + length <= at + 8 + bytes && p + length <= end; p += length) {
      Element e;
      e.type = type;
      e.address = Be16(d, p);
      e.full = d[p + 2] & 0x01;
      e.source_valid = d[p + 9] & 0x80;
      e.source = Be16(d, p + 10);
      if (voltag && e.full) {
        // The primary volume tag's 32 characters start at byte 12 of the descriptor, padded with
        // spaces.
        e.tag.assign(d.begin() + p + 12, d.begin() + p + 44);
        // For a tag of spaces alone the search gives npos, and npos + 1 is 0, so the whole text is
        // erased.
        e.tag.erase(e.tag.find_last_not_of(' ') + 1);
      }
      r.elements.push_back(e);
    }
    at += 8 + bytes;
  }
  return r;
}

// The READ ELEMENT STATUS commands the library received: (type, start, count).
struct Asked {
  // The count is kept too, so that the tests can see that the library is asked with 0xFFFF and not
  // with the host's count.
  std::uint8_t type;
  std::uint16_t start;
  std::uint16_t count;
  friend bool operator==(const Asked&, const Asked&) = default;
};
// Lets gtest print a readable mismatch. The type is widened to int, as a uint8_t would print as a
// character.
std::ostream& operator<<(std::ostream& os, const Asked& a) {
  return os << "type " << int{a.type} << " from 0x" << std::hex << a.start << std::dec << " for "
            << a.count;
}

class ReadElementStatusTest : public ::testing::Test {
 protected:
  // Each test calls this itself, after setting its options. It returns void because gtest's ASSERT
  // macros need that.
  void Start(testing::SimulatedSplitOptions options = {}) {
    library_ = std::make_unique<testing::SimulatedSplitLibrary>(std::move(options));
    ASSERT_TRUE(library_->Start()) << library_->Output();
  }

  // Uses `allocation` both for the CDB's allocation length and for the size of the data area, so
  // the two limits agree unless a test builds its own request.
  ScsiAnswer Status(std::uint8_t target, std::uint8_t type, std::uint16_t start,
                    std::uint16_t count, std::uint32_t allocation = 4096) {
    return Send(Request(ReadElementStatusCdb(type, start, count, allocation), allocation, target));
  }

  // The element status requests since the last call.
  std::vector<Asked> AskedSince() {
    std::vector<Asked> out;
    const auto commands = library_->Commands();
    for (std::size_t i = seen_; i < commands.size(); ++i) {
      const auto& c = commands[i].cdb;
      // 0xB8 is the READ ELEMENT STATUS operation code. Other commands are skipped but still count
      // as seen.
      if (commands[i].op != 0xB8) continue;
      out.push_back({static_cast<std::uint8_t>(c[1] & 0x0F), Be16(c, 2), Be16(c, 4)});
    }
    seen_ = commands.size();
    return out;
  }

  // Moves a cartridge between two addresses as `target` sees them, with transport 0. The closing
  // AskedSince drops any status requests recorded so far, so a later check sees just its own.
  void Move(std::uint8_t target, std::uint16_t from, std::uint16_t to) {
    const ScsiAnswer answer = Send(Request(MoveMediumCdb(0, from, to), 0, target));
    ASSERT_EQ(answer.status, 0u) << "move " << from << " to " << to;
    AskedSince();
  }

  std::unique_ptr<testing::SimulatedSplitLibrary> library_;
  // Index of the first library command that AskedSince has not looked at yet.
  std::size_t seen_ = 0;
};

TEST_F(ReadElementStatusTest, StorageRequestsSeeOnlyTheVirtualLibrarysSlots) {
  Start();
  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint16_t start;
    std::uint16_t count;
    std::vector<Asked> asked;
    std::vector<std::uint16_t> addresses;
    std::vector<std::string> tags;  // of the full elements, in order
  };
  const Case cases[] = {
      {"A's run with the cleaning slot",
       kA,
       0x20,
       6,
       {{2, 0x20, 10}},
       {0x20, 0x21, 0x22, 0x23, 0x24, 0x25},
       {"A00001", "A00002", "A00003", "A00004", "CLN001"}},
      {"A's cleaning slot alone", kA, 0x25, 1, {{2, 0x29, 1}}, {0x25}, {"CLN001"}},
      {"A short of its last slot",
       kA,
       0x20,
       5,
       {{2, 0x20, 5}},
       {0x20, 0x21, 0x22, 0x23, 0x24},
       {"A00001", "A00002", "A00003", "A00004"}},
      {"A asking for more than it has",
       kA,
       0x21,
       100,
       {{2, 0x21, 9}},
       {0x21, 0x22, 0x23, 0x24, 0x25},
       {"A00002", "A00003", "A00004", "CLN001"}},
      {"A from below its slots",
       kA,
       0x0000,
       2,
       {{2, 0x20, 2}},
       {0x20, 0x21},
       {"A00001", "A00002"}},
      {"B ending at the cleaning slot",
       kB,
       0x25,
       5,
       {{2, 0x25, 5}},
       {0x25, 0x26, 0x27, 0x28, 0x29},
       {"B00001", "B00002", "B00003", "CLN001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Status(c.target, 2, c.start, c.count);
    ASSERT_EQ(answer.status, 0u);
    EXPECT_EQ(AskedSince(), c.asked);
    const Report r = Read(answer.data);
    EXPECT_EQ(r.addresses(), c.addresses);
    EXPECT_EQ(r.available, c.addresses.size());
    EXPECT_EQ(r.first, c.addresses.front());
    EXPECT_EQ(r.bytes, 8 + c.addresses.size() * 48);
    std::vector<std::string> tags;
    for (const Element& e : r.elements) {
      if (e.full) tags.push_back(e.tag);
    }
    EXPECT_EQ(tags, c.tags);
  }
}

// The host learns the size of the whole report from a short first request;
// nothing is written past the room it gave.
TEST_F(ReadElementStatusTest, ShortAllocationStillCountsTheWholeReport) {
  Start();
  // Room for 8 bytes holds the report header alone; 60 bytes end inside the first descriptor,
  // after 44 of its 48 bytes.
  for (std::uint32_t room : {8u, 60u}) {
    SCOPED_TRACE(room);
    // The CDB still allows 4096 bytes, so the data area is what limits the copy. The buffer is
    // made here, not through Status, to keep the bytes behind the area in view.
    auto buffer =
        testing::MakePassThroughBuffer(Request(ReadElementStatusCdb(2, 0x20, 6, 4096), room, kA));
    CHGEMUConvertDriverBufferToIOCTL(buffer.get());
    const ScsiAnswer answer = testing::ReadAnswer(*buffer);
    ASSERT_EQ(answer.status, 0u);
    EXPECT_EQ(Be16(answer.data, 2), 6);
    EXPECT_EQ(Be24(answer.data, 5), 8u + 6 * 48);
    const std::uint8_t* after = buffer->IoBuffer + kDriverDataOffset + room;
    // The whole report is 304 bytes, so 400 bytes past the room cover everything an uncut copy
    // would have written.
    for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(after[i], 0) << "byte " << room + i;
  }
}

// The middle one of three: its last slot stands for the cleaning slot,
// although the physical slot at that address is the next library's first.
TEST_F(ReadElementStatusTest, MiddleOfThreeVirtualLibraries) {
  testing::SimulatedSplitOptions options;
  options.virtual_libraries = testing::ThreeWaySplit();
  Start(options);
  const ScsiAnswer slots = Status(kB, 2, 0x00, 100);
  ASSERT_EQ(slots.status, 0u);
  EXPECT_EQ(AskedSince(), (std::vector<Asked>{{2, 0x23, 7}}));
  const Report r = Read(slots.data);
  EXPECT_EQ(r.addresses(), (std::vector<std::uint16_t>{0x23, 0x24, 0x25, 0x26}));
  EXPECT_EQ(r.elements.back().tag, "CLN001");

  const ScsiAnswer drives = Status(kB, 4, 0x00, 100);
  ASSERT_EQ(drives.status, 0u);
  EXPECT_EQ(AskedSince(), (std::vector<Asked>{{4, 0x02, 2}}));
  EXPECT_EQ(Read(drives.data).addresses(), (std::vector<std::uint16_t>{0x02, 0x03}));
}

// One physical command for all drives, whatever their number and order: the
// range from its lowest drive to its highest.
TEST_F(ReadElementStatusTest, DrivesAreReadInOneCommandAtTheirVirtualAddresses) {
  Start();
  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint16_t start;
    std::uint16_t count;
    std::vector<Asked> asked;
    std::vector<std::uint16_t> addresses;
  };
  const Case cases[] = {
      {"B's first drive", kB, 0x03, 1, {{4, 0x02, 1}}, {0x03}},
      {"both of B's drives", kB, 0x03, 2, {{4, 0x02, 3}}, {0x03, 0x04}},
      {"A from its first drive on", kA, 0x01, 10, {{4, 0x01, 3}}, {0x01, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Status(c.target, 4, c.start, c.count);
    ASSERT_EQ(answer.status, 0u);
    EXPECT_EQ(AskedSince(), c.asked);
    EXPECT_EQ(Read(answer.data).addresses(), c.addresses);
  }
}

// A cartridge's source is told in the asking library's addresses, or not at
// all when it came from an element the library does not have.
TEST_F(ReadElementStatusTest, SourceAddressesAreTheVirtualLibrarysOwn) {
  Start();
  Move(kB, 0x25, 0x03);  // B00001 into B's first drive (physical 0x02)
  Move(kA, 0x25, 0x02);  // the cleaning cartridge into A's second drive (physical 0x03)
  Move(kA, 0x20, 0x10);  // A00001 to the first mail slot

  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint8_t type;
    std::uint16_t address;
    std::string tag;
    bool source_valid;
    std::uint16_t source;
  };
  const Case cases[] = {
      {"B's drive", kB, 4, 0x03, "B00001", true, 0x25},
      {"A's drive with the cleaning cartridge", kA, 4, 0x02, "CLN001", true, 0x25},
      {"A's mail slot", kA, 3, 0x10, "A00001", true, 0x20},
      // A's until the operator takes it out: B learns nothing of it.
      {"the same mail slot seen by B", kB, 3, 0x10, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Status(c.target, c.type, c.address, 1);
    ASSERT_EQ(answer.status, 0u);
    const Report r = Read(answer.data);
    ASSERT_EQ(r.elements.size(), 1u);
    const Element& e = r.elements[0];
    EXPECT_EQ(e.address, c.address);
    EXPECT_TRUE(e.full);
    EXPECT_EQ(e.tag, c.tag);
    EXPECT_EQ(e.source_valid, c.source_valid);
    EXPECT_EQ(e.source, c.source);
  }
}

// Element type 0 in address order across types, read in one command; a host
// paging through with next start = last address + 1 sees every element.
TEST_F(ReadElementStatusTest, AllTypesAreTheVirtualLibrarysElementsInAddressOrder) {
  Start();
  const ScsiAnswer answer = Status(kA, 0, 0x0000, 0xFFFF);
  ASSERT_EQ(answer.status, 0u);
  EXPECT_EQ(AskedSince(), (std::vector<Asked>{{0, 0x00, 17}}));
  const Report r = Read(answer.data);
  EXPECT_EQ(r.page_types, (std::vector<std::uint8_t>{1, 4, 3, 2}));
  const std::vector<std::uint16_t> all = {0x00, 0x01, 0x02, 0x10, 0x11, 0x20,
                                          0x21, 0x22, 0x23, 0x24, 0x25};
  EXPECT_EQ(r.addresses(), all);
  EXPECT_EQ(r.available, 11);
  EXPECT_EQ(r.first, 0x00);
  for (const Element& e : r.elements) {
    EXPECT_EQ(e.tag.rfind("B", 0), std::string::npos) << "B's cartridge " << e.tag;
  }
  // From an address between elements on, counted in the same order.
  const Report from = Read(Status(kA, 0, 0x0002, 3).data);
  EXPECT_EQ(from.addresses(), (std::vector<std::uint16_t>{0x02, 0x10, 0x11}));

  std::vector<std::uint16_t> paged;
  for (std::uint32_t next = 0; paged.size() < 20;) {
    const ScsiAnswer page = Status(kA, 0, static_cast<std::uint16_t>(next), 2);
    if (page.scsi_status != 0) {
      EXPECT_EQ(page.asc(), 0x21) << "past the last element";
      break;
    }
    const Report part = Read(page.data);
    ASSERT_FALSE(part.elements.empty());
    for (const Element& e : part.elements) paged.push_back(e.address);
    next = part.elements.back().address + 1u;
  }
  EXPECT_EQ(paged, all);
}

// The simulated library's changer, passed on; a test changes one command.
class ForwardingChanger : public PhysicalChanger {
 public:
  explicit ForwardingChanger(std::shared_ptr<PhysicalChanger> inner) : inner_(std::move(inner)) {}

  std::uint32_t ReadElementStatus(const Absl& a, std::uint8_t cdb1, std::uint8_t cdb6,
                                  std::uint16_t start, std::uint16_t count,
                                  std::span<std::uint8_t> data) override {
    return inner_->ReadElementStatus(a, cdb1, cdb6, start, count, data);
  }
  std::uint32_t TestUnitReady(const Absl& a) override { return inner_->TestUnitReady(a); }
  std::uint32_t InitElementStatus(const Absl& a) override { return inner_->InitElementStatus(a); }
  std::uint32_t Inquiry(const Absl& a, std::span<std::uint8_t> d) override {
    return inner_->Inquiry(a, d);
  }
  std::uint32_t CompaqInquiry(const Absl& a, std::span<std::uint8_t> d) override {
    return inner_->CompaqInquiry(a, d);
  }
  std::uint32_t InquiryPage(const Absl& a, std::span<std::uint8_t> d, std::uint8_t page) override {
    return inner_->InquiryPage(a, d, page);
  }
  std::uint32_t ModeSense(const Absl& a, std::span<std::uint8_t> d, std::uint8_t pc,
                          std::uint8_t page) override {
    return inner_->ModeSense(a, d, pc, page);
  }
  std::uint32_t ModeSenseDbd(const Absl& a, std::span<std::uint8_t> d, std::uint8_t pc,
                             std::uint8_t page) override {
    return inner_->ModeSenseDbd(a, d, pc, page);
  }
  std::uint32_t ModeSelect(const Absl& a, std::span<const std::uint8_t> d) override {
    return inner_->ModeSelect(a, d);
  }
  std::uint32_t LogSense(const Absl& a, std::span<std::uint8_t> d, std::uint8_t pc,
                         std::uint8_t page) override {
    return inner_->LogSense(a, d, pc, page);
  }
  std::uint32_t CompaqReadBuffer(const Absl& a, std::uint8_t mode,
                                 std::span<std::uint8_t> d) override {
    return inner_->CompaqReadBuffer(a, mode, d);
  }
  std::uint32_t MoveMedium(const Absl& a, std::uint16_t transport, std::uint16_t source,
                           std::uint16_t destination) override {
    return inner_->MoveMedium(a, transport, source, destination);
  }
  std::uint32_t Execute(const Absl& a, std::span<const std::uint8_t> cdb, Direction direction,
                        std::span<std::uint8_t> d, std::uint32_t* transferred) override {
    return inner_->Execute(a, cdb, direction, d, transferred);
  }
  std::uint32_t GetSense(const Absl& a, std::span<std::uint8_t, kRawSenseBytes> sense) override {
    return inner_->GetSense(a, sense);
  }

 protected:
  std::shared_ptr<PhysicalChanger> inner_;
};

// The simulated library's changer, with its element status reports reshaped
// as another library might send them: the pages in the opposite order, and
// then the first of them again, its elements shown the other way full.
class ReshapedReports final : public ForwardingChanger {
 public:
  using ForwardingChanger::ForwardingChanger;

  std::uint32_t ReadElementStatus(const Absl& a, std::uint8_t cdb1, std::uint8_t cdb6,
                                  std::uint16_t start, std::uint16_t count,
                                  std::span<std::uint8_t> data) override {
    const std::uint32_t result = inner_->ReadElementStatus(a, cdb1, cdb6, start, count, data);
    if (result != 0 || data.size() < 8) return result;
    const std::vector<std::uint8_t> in(data.begin(), data.end());
    std::vector<std::vector<std::uint8_t>> pages;
    const std::size_t end = std::min<std::size_t>(in.size(), 8 + Be24(in, 5));
    for (std::size_t at = 8; at + 8 <= end;) {
      const std::size_t next = std::min(end, at + 8 + Be24(in, at + 5));
      pages.emplace_back(in.begin() + at, in.begin() + next);
      at = next;
    }
    std::reverse(pages.begin(), pages.end());
    std::vector<std::uint8_t> again = pages.front();
    for (std::size_t p = 8, length = Be16(again, 2); p + length <= again.size(); p += length) {
      again[p + 2] ^= 0x01;  // Full
    }
    pages.push_back(again);
    std::vector<std::uint8_t> out(data.begin(), data.begin() + 8);
    for (const auto& page : pages) out.insert(out.end(), page.begin(), page.end());
    const std::uint32_t bytes = static_cast<std::uint32_t>(out.size() - 8);
    out[5] = static_cast<std::uint8_t>(bytes >> 16);
    out[6] = static_cast<std::uint8_t>(bytes >> 8);
    out[7] = static_cast<std::uint8_t>(bytes);
    if (out.size() > data.size()) return result;  // no room: left as the library sent it
    std::fill(data.begin(), data.end(), 0);
    std::copy(out.begin(), out.end(), data.begin());
    return result;
  }
};

// Whatever order the library's pages come in, each virtual library's answer
// is the same, and where the library reports an element twice, its first

// The simulated library's changer, as a library with longer descriptors
// (`pad` more bytes each, zeros), whose header counts its whole report
// however little of it fits; and that leaves one element out of its reports
// (of every type, or only when asked for all types).
class OtherReports final : public ForwardingChanger {
 public:
  OtherReports(std::shared_ptr<PhysicalChanger> inner, std::uint16_t pad, std::uint16_t left_out,
               bool only_all_types)
      : ForwardingChanger(std::move(inner)),
        pad_(pad),
        left_out_(left_out),
        only_all_types_(only_all_types) {}

  std::uint32_t ReadElementStatus(const Absl& a, std::uint8_t cdb1, std::uint8_t cdb6,
                                  std::uint16_t start, std::uint16_t count,
                                  std::span<std::uint8_t> data) override {
    std::vector<std::uint8_t> whole(1 << 16, 0);
    const std::uint32_t result = inner_->ReadElementStatus(a, cdb1, cdb6, start, count, whole);
    if (result != 0) return result;
    const bool leave_out = !only_all_types_ || (cdb1 & 0x0F) == 0;
    std::vector<ElementStatusPage> pages;
    for (const ElementStatusPage& page : ParseElementStatus(whole)) {
      ElementStatusPage& longer = pages.emplace_back(page);
      longer.DescriptorLength = static_cast<std::uint16_t>(page.DescriptorLength + pad_);
      longer.Descriptors.clear();
      for (std::size_t i = 0; i < page.count(); ++i) {
        const auto d = page.descriptor(i);
        if (leave_out && ((d[0] << 8) | d[1]) == left_out_) continue;
        longer.Append(d);
      }
    }
    const std::vector<std::uint8_t> report = SerializeElementStatus(pages);
    std::fill(data.begin(), data.end(), 0);
    std::copy_n(report.begin(), std::min(report.size(), data.size()), data.begin());
    return result;
  }

 private:
  std::uint16_t pad_;
  std::uint16_t left_out_;
  bool only_all_types_;
};

// Whatever the library's answers leave out, the virtual library's answer is
// whole: an answer cut at the allocation is read on from where it stopped,
// an element left out of a report of all types is asked for by its type;
// what cannot be had fails the command (4/44/00) rather than go missing
// from a GOOD answer.
TEST_F(ReadElementStatusTest, EveryElementOrAFailure) {
  Start();
  const Report plain = Read(Status(kA, 0, 0x0000, 0xFFFF).data);
  ASSERT_EQ(plain.elements.size(), 11u);
  AskedSince();
  struct Case {
    const char* name;
    std::uint16_t pad;
    std::uint16_t left_out;  // physical address; 0xFFFF none
    bool only_all_types;
    bool whole;
    std::size_t commands;
  };
  const Case cases[] = {
      {"descriptors longer than allowed for", 200, 0xFFFF, false, true, 2},
      {"a slot left out of all types", 0, 0x22, true, true, 2},
      {"the cleaning slot left out of all types", 0, 0x29, true, true, 2},
      {"a drive left out of every report", 0, 0x03, false, false, 2},
  };
  EmulatorState& state = ChgemuState();
  std::shared_ptr<PhysicalChanger> library(std::move(state.Changer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.Changer = std::make_unique<OtherReports>(library, c.pad, c.left_out, c.only_all_types);
    const ScsiAnswer answer = Status(kA, 0, 0x0000, 0xFFFF, 8192);
    EXPECT_EQ(AskedSince().size(), c.commands);
    if (!c.whole) {
      EXPECT_EQ(answer.scsi_status, kStatusCheckCondition);
      EXPECT_EQ(answer.key(), kSenseKeyHardwareError);
      EXPECT_EQ(answer.asc(), 0x44);
      continue;
    }
    ASSERT_EQ(answer.status, 0u);
    const Report r = Read(answer.data);
    EXPECT_EQ(r.addresses(), plain.addresses());
    EXPECT_EQ(r.available, plain.available);
    for (std::size_t i = 0; i < r.elements.size() && i < plain.elements.size(); ++i) {
      EXPECT_EQ(r.elements[i].tag, plain.elements[i].tag) << r.elements[i].address;
    }
  }
}

// report counts.
TEST_F(ReadElementStatusTest, TheAnswerDoesNotHangOnTheOrderOfTheLibrarysPages) {
  Start();
  struct Ask {
    const char* name;
    std::uint8_t target;
    std::uint8_t type;
  };
  const Ask asks[] = {
      {"A, all types", kA, 0}, {"B, all types", kB, 0}, {"A, slots", kA, 2}, {"B, drives", kB, 4}};
  std::vector<std::vector<std::uint8_t>> plain;
  for (const Ask& ask : asks) {
    const ScsiAnswer answer = Status(ask.target, ask.type, 0x0000, 0xFFFF);
    ASSERT_EQ(answer.status, 0u) << ask.name;
    plain.push_back(answer.data);
  }
  EmulatorState& state = ChgemuState();
  state.Changer = std::make_unique<ReshapedReports>(std::move(state.Changer));
  for (std::size_t i = 0; i < std::size(asks); ++i) {
    SCOPED_TRACE(asks[i].name);
    const ScsiAnswer answer = Status(asks[i].target, asks[i].type, 0x0000, 0xFFFF);
    ASSERT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.data, plain[i]);
  }
}

// The addresses are judged in the asking library's terms: drive 0x03 exists physically and is even
// A's, but A knows its drives as 0x01 and 0x02. Sense 0x21/0x01 is INVALID ELEMENT ADDRESS and
// 0x24/0x00 is INVALID FIELD IN CDB.
TEST_F(ReadElementStatusTest, RequestsOutsideTheVirtualLibraryAreRefused) {
  Start();
  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint8_t type;
    std::uint16_t start;
    std::uint8_t asc;
    std::uint8_t ascq;
  };
  const Case cases[] = {
      {"A's slots end before B's", kA, 2, 0x26, 0x21, 0x01},
      {"A has no drive from B's on", kA, 4, 0x03, 0x21, 0x01},
      {"B has no mail slot past 0x11", kB, 3, 0x12, 0x21, 0x01},
      {"no element type 5", kA, 5, 0x00, 0x24, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Status(c.target, c.type, c.start, 1);
    EXPECT_EQ(answer.scsi_status, 2);
    EXPECT_EQ(answer.returned_length, 108u);
    EXPECT_EQ(answer.key(), kSenseKeyIllegalRequest);
    EXPECT_EQ(answer.asc(), c.asc);
    EXPECT_EQ(answer.ascq(), c.ascq);
  }
  // Refusals are decided from the maps, so no case may have sent the library a command.
  EXPECT_TRUE(library_->Log().empty());
}

TEST_F(ReadElementStatusTest, WithoutCleaningSlotNothingIsSplit) {
  testing::SimulatedSplitOptions options;
  options.physical.cleaning_slot = kNoCleaningSlot;
  options.virtual_libraries = {{0, 0, 4, {5, 7}}, {1, 5, 9, {6, 8}}};
  Start(options);
  ASSERT_EQ(Status(kA, 2, 0x20, 5).status, 0u);
  EXPECT_EQ(AskedSince(), (std::vector<Asked>{{2, 0x20, 5}}));
  const ScsiAnswer b = Status(kB, 2, 0x25, 5);
  ASSERT_EQ(b.status, 0u);
  EXPECT_EQ(AskedSince(), (std::vector<Asked>{{2, 0x25, 5}}));
  EXPECT_EQ(Read(b.data).addresses(), (std::vector<std::uint16_t>{0x25, 0x26, 0x27, 0x28, 0x29}));
}

TEST_F(ReadElementStatusTest, FailureCarriesTheLibrarysSense) {
  testing::SimulatedSplitOptions options;
  // Keeps the simulated library in a not-ready state, so the status command fails with NOT READY
  // (key 0x02, ASC 0x04) and that sense has to reach the host unchanged.
  options.extra_description = "fault becoming_ready 600000\n";
  Start(options);
  const ScsiAnswer answer = Status(kA, 2, 0x20, 6);
  EXPECT_EQ(answer.scsi_status, 2);
  EXPECT_EQ(answer.key(), 0x02);
  EXPECT_EQ(answer.asc(), 0x04);
  const auto log = library_->Log();
  // Two entries mean the failed command and the sense fetch after it, REQUEST SENSE (0x03), with
  // no second try.
  ASSERT_EQ(log.size(), 2u) << "the first failure ends the request";
  EXPECT_EQ(log[1].op, 0x03);
}

}  // namespace
}  // namespace tessera::emulation
