/*
 * Runs TcmuRing on a plain byte vector laid out like the shared area, and checks the conversion of
 * virtual changer names. FakeArea plays the kernel: it writes entries at the head and moves the
 * head on, and ProcessPending follows with the tail. The entry pointer that Push returns stays
 * valid and shows the response after the run, since the answer overlays the request. One test
 * writes its entry byte by byte instead, so that the structs are not checked against themselves
 * alone.
 */
#include "tcmu/tcmu_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tcmu/changer_forwarder.h"
#include "tcmu/tcmu_layout.h"

namespace tessera::tcmu {
namespace {

// A shared area laid out as the kernel lays it: mailbox, command ring, data.
class FakeArea {
 public:
  // Past the 68-byte mailbox. The ring takes bytes 128 to 639, so the data area begins at 640.
  static constexpr std::uint32_t kRingOffset = 128;
  static constexpr std::uint32_t kRingSize = 512;
  static constexpr std::uint32_t kDataOffset = kRingOffset + kRingSize;

  // The vector starts zeroed, so head and tail are both 0 and the ring is empty.
  explicit FakeArea(bool read_len = true) : bytes_(8192) {
    auto* mailbox = reinterpret_cast<Mailbox*>(bytes_.data());
    mailbox->version = 2;
    mailbox->flags = read_len ? kMailboxFlagReadLength : 0;
    mailbox->cmdr_off = kRingOffset;
    mailbox->cmdr_size = kRingSize;
  }
  Mailbox* mailbox() { return reinterpret_cast<Mailbox*>(bytes_.data()); }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

  // Starts the ring at `head` (empty) so that a test can make it wrap.
  void StartAt(std::uint32_t position) { mailbox()->cmd_head = mailbox()->cmd_tail = position; }

  void Pad(std::uint32_t length) {
    // kOpPad is 0, so len_op ends up as the bare length.
    Next(length)->hdr.len_op |= kOpPad;
    Advance(length);
  }

  // A command with its CDB and data vectors (offset, length) in the data area.
  CommandResponse* Push(std::vector<std::uint8_t> cdb,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>> iovs,
                        std::uint64_t cdb_offset = 0) {
    // An entry must also hold the response that overlays it. No vectors need 48 bytes and two need
    // 80, but both get 112; five vectors are the first to need more, 128.
    std::uint32_t length = static_cast<std::uint32_t>(
        std::max(sizeof(CommandRequest) + iovs.size() * sizeof(IoVector), sizeof(CommandResponse)));
    // Rounds up to a multiple of 8, as the low three bits of len_op carry the op.
    length = (length + 7) & ~7u;
    auto* entry = Next(length);
    entry->hdr.len_op |= kOpCommand;
    CommandRequest request;
    std::memcpy(&request, entry, sizeof request);
    request.iov_cnt = static_cast<std::uint32_t>(iovs.size());
    // An offset of 0 means "pick one": CDBs then get slots of 16 bytes from 4736 on, the length
    // the ring checks for. Another value is used as it stands, even outside the area.
    std::uint64_t at = cdb_offset != 0 ? cdb_offset : kDataOffset + 4096 + cdb_slot_++ * 16;
    request.cdb_off = at;
    std::memcpy(entry, &request, sizeof request);
    // A CDB offset beyond the area is still recorded in the entry, but nothing is written there,
    // so the test itself stays within its memory.
    if (at + cdb.size() <= bytes_.size()) std::memcpy(bytes_.data() + at, cdb.data(), cdb.size());
    for (std::size_t i = 0; i < iovs.size(); ++i) {
      IoVector v{iovs[i].first, iovs[i].second};
      std::memcpy(
          reinterpret_cast<std::uint8_t*>(entry) + sizeof(CommandRequest) + i * sizeof(IoVector),
          &v, sizeof v);
    }
    Advance(length);
    return entry;
  }

 private:
  // Writes at the head without wrapping: the caller must pad the ring's end when the next entry
  // does not fit before it. Clearing the entry keeps bytes of an earlier one from showing through.
  CommandResponse* Next(std::uint32_t length) {
    auto* entry =
        reinterpret_cast<CommandResponse*>(bytes_.data() + kRingOffset + mailbox()->cmd_head);
    std::memset(entry, 0, length);
    entry->hdr.len_op = length;
    return entry;
  }
  void Advance(std::uint32_t length) {
    // An entry that ends at byte 512 takes the head back to 0.
    mailbox()->cmd_head = (mailbox()->cmd_head + length) % kRingSize;
  }

  std::vector<std::uint8_t> bytes_;
  int cdb_slot_ = 0;
};

TEST(TcmuRingTest, AnswersCommandsInOrderAcrossThePadAtTheRingsEnd) {
  FakeArea area;
  // The ring starts at 320. The INQUIRY takes 112 bytes, up to 432, and the pad the last 80, so
  // the head returns to 0. The other two commands then lie at 0 and 112 and leave the head at 224.
  area.StartAt(FakeArea::kRingSize - 192);
  // INQUIRY, its 36 bytes spread over two vectors.
  CommandResponse* inquiry = area.Push(
      {0x12, 0, 0, 0, 36, 0}, {{FakeArea::kDataOffset, 20}, {FakeArea::kDataOffset + 64, 16}});
  area.Pad(FakeArea::kRingSize - area.mailbox()->cmd_head);
  // MODE SELECT(6) sends its 12 bytes; TEST UNIT READY has no data.
  std::memcpy(area.data() + FakeArea::kDataOffset + 256, "parameters12", 12);
  CommandResponse* select =
      area.Push({0x15, 0x10, 0, 0, 12, 0}, {{FakeArea::kDataOffset + 256, 12}});
  // Without vectors the data length is 0, which makes the direction kNone whatever the operation
  // code.
  CommandResponse* tur = area.Push({0x00, 0, 0, 0, 0, 0}, {});

  std::vector<std::string> seen;
  TcmuRing ring(area.data(), area.size());
  ASSERT_TRUE(ring.Valid());
  int answered = ring.ProcessPending([&](const Command& c) {
    Answer a;
    if (c.cdb[0] == 0x12) {
      EXPECT_EQ(DataDirection::kIn, c.direction);
      EXPECT_EQ(36u, c.data_length);
      EXPECT_EQ(6u, c.cdb.size());
      // 30 of the 36 bytes asked for: the first vector is filled with 20 and the second gets 10 of
      // its 16.
      a.data.assign(30, 0);  // a short answer
      // Numbering from 1 tells a written byte from the area's zeros.
      for (int i = 0; i < 30; ++i) a.data[i] = static_cast<std::uint8_t>(i + 1);
      seen.push_back("inquiry");
    } else if (c.cdb[0] == 0x15) {
      EXPECT_EQ(DataDirection::kOut, c.direction);
      EXPECT_EQ(std::string("parameters12"), std::string(c.data.begin(), c.data.end()));
      seen.push_back("mode select");
    } else {
      EXPECT_EQ(DataDirection::kNone, c.direction);
      a.scsi_status = 2;
      a.sense = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0};
      seen.push_back("tur");
    }
    return a;
  });
  // The pad is stepped over but not counted.
  EXPECT_EQ(3, answered);
  EXPECT_EQ((std::vector<std::string>{"inquiry", "mode select", "tur"}), seen);
  // Equal offsets mean the ring is empty again, the tail having wrapped with the head.
  EXPECT_EQ(area.mailbox()->cmd_head, area.mailbox()->cmd_tail);

  // The data went into both vectors; the length returned is reported.
  EXPECT_EQ(1, area.data()[FakeArea::kDataOffset]);
  EXPECT_EQ(20, area.data()[FakeArea::kDataOffset + 19]);
  EXPECT_EQ(21, area.data()[FakeArea::kDataOffset + 64]);
  // The 30th and last byte: 20 in the first vector, then the tenth place of the second.
  EXPECT_EQ(30, area.data()[FakeArea::kDataOffset + 64 + 9]);
  EXPECT_EQ(0, inquiry->scsi_status);
  // The bytes returned, not the 36 the vectors could hold.
  EXPECT_EQ(30u, inquiry->read_len);
  EXPECT_TRUE(inquiry->hdr.uflags & kUserFlagReadLength);
  EXPECT_EQ(0, select->scsi_status);
  EXPECT_EQ(2, tur->scsi_status);
  // The handler's sense is copied byte for byte, so its additional code is still at byte 12.
  EXPECT_EQ(0x29, tur->sense_buffer[12]);
}

// An entry written at the byte offsets the kernel uses (an INQUIRY as a
// 6.1 kernel queued it), not through our own structs: catches a layout that
// only agrees with itself.
TEST(TcmuRingTest, ReadsAnEntryAtTheKernelsOffsets) {
  FakeArea area;
  std::uint8_t* entry = area.data() + FakeArea::kRingOffset;
  // Writes the low byte first, so the result is little-endian on a machine of either byte order:
  // 121 in four bytes becomes 0x79, 0, 0, 0.
  auto put = [](std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // 112 bytes for the base entry and 6 for the CDB make 118, rounded up to 120.
  put(entry + 0, 120 | kOpCommand, 4);              // len_op
  put(entry + 4, 1, 2);                             // cmd_id
  put(entry + 8, 1, 4);                             // iov_cnt
  // Offset 240, counted from the area's start and not from the entry. The 112-byte response ends
  // just before it, so answering does not overwrite the CDB.
  put(entry + 24, FakeArea::kRingOffset + 112, 8);  // cdb_off: after the base entry
  put(entry + 48, FakeArea::kDataOffset, 8);        // iov[0].iov_base
  put(entry + 56, 36, 8);                           // iov[0].iov_len
  const std::uint8_t cdb[] = {0x12, 0, 0, 0, 36, 0};
  std::memcpy(entry + 112, cdb, sizeof cdb);
  // Makes the entry pending; with the head at 0 the ring would look empty.
  area.mailbox()->cmd_head = 120;

  bool called = false;
  EXPECT_EQ(1, TcmuRing(area.data(), area.size()).ProcessPending([&](const Command& c) {
    called = true;
    EXPECT_EQ(std::vector<std::uint8_t>(cdb, cdb + sizeof cdb),
              std::vector<std::uint8_t>(c.cdb.begin(), c.cdb.end()));
    EXPECT_EQ(36u, c.data_length);
    Answer a;
    a.data.assign(36, 0x08);
    return a;
  }));
  EXPECT_TRUE(called);
  // The last of the 36 bytes, so the whole vector was filled.
  EXPECT_EQ(0x08, area.data()[FakeArea::kDataOffset + 35]);
  // The first byte of iov_cnt before the run: its 1 has been replaced by the status.
  EXPECT_EQ(0, entry[8]);    // rsp.scsi_status
  EXPECT_EQ(36, entry[12]);  // rsp.read_len
  // The tail passes the whole entry, with the CDB behind the response.
  EXPECT_EQ(120u, area.mailbox()->cmd_tail);
}

TEST(TcmuRingTest, EntriesPointingOutsideTheAreaAreRefusedWithoutTheHandler) {
  struct Case {
    const char* name;
    std::uint64_t cdb_offset;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> iovs;
  };
  // 1 << 40 lies far beyond the 8192 bytes. The vector at 8000 starts inside, but 192 bytes are
  // left for its 4096; its CDB offset of 0 lets Push choose a good one, so the vector alone causes
  // the refusal.
  const Case cases[] = {
      {"CDB beyond the area", 1ull << 40, {}},
      {"data vector beyond the area", 0, {{8000, 4096}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeArea area;
    CommandResponse* entry =
        area.Push({0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, c.iovs, c.cdb_offset);
    bool called = false;
    // A refusal counts as an answer, which is what makes Serve wake the kernel for it.
    EXPECT_EQ(1, TcmuRing(area.data(), area.size()).ProcessPending([&](const Command&) {
      called = true;
      return Answer{};
    }));
    EXPECT_FALSE(called);
    EXPECT_EQ(2, entry->scsi_status);
    // ILLEGAL REQUEST, the sense key that Refuse sets.
    EXPECT_EQ(0x05, entry->sense_buffer[2]);
    // The tail moves past a refused entry, so it does not hold up those behind it.
    EXPECT_EQ(area.mailbox()->cmd_head, area.mailbox()->cmd_tail);
  }
  // A mailbox that names a ring outside the area is no ring at all.
  FakeArea broken;
  // A gigabyte cannot fit in the 8064 bytes after the ring's offset.
  broken.mailbox()->cmdr_size = 1u << 30;
  EXPECT_FALSE(TcmuRing(broken.data(), broken.size()).Valid());
}

TEST(TcmuRingTest, VirtualChangerNames) {
  struct Case {
    const char* name;
    bool valid;
    unsigned port, bus, target, lun;
  };
  // The refusals cover a single number, a dash at the end, a target over 255, a wrong prefix,
  // three numbers (a form that does not exist) and a letter for the port.
  const Case cases[] = {
      {"virtual-1-0", true, 1, 0, 0, 0},    {"virtual-3-0-7-1", true, 3, 0, 7, 1},
      {"virtual-1", false, 0, 0, 0, 0},     {"virtual-1-", false, 0, 0, 0, 0},
      {"virtual-1-300", false, 0, 0, 0, 0}, {"physical-1-0", false, 0, 0, 0, 0},
      {"virtual-1-0-0", false, 0, 0, 0, 0}, {"virtual-a-0", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = ParseVirtualName(c.name);
    ASSERT_EQ(c.valid, address.has_value());
    // A refused name has no address to look into.
    if (!c.valid) continue;
    EXPECT_EQ(c.port, address->port);
    EXPECT_EQ(c.bus, address->bus);
    EXPECT_EQ(c.target, address->target);
    EXPECT_EQ(c.lun, address->lun);
    // The name must survive the round trip, so valid cases here use the form VirtualName picks:
    // "virtual-3-0-7-1" needs all four numbers because its LUN is not 0.
    EXPECT_EQ(c.name, VirtualName(*address));
  }
}

}  // namespace
}  // namespace tessera::tcmu
