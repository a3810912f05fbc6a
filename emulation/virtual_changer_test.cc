// A virtual changer as a host sees a real one: the commands a changer
// answers beside MOVE MEDIUM and READ ELEMENT STATUS, unit attentions, the
// transferred length, and commands whose host stopped waiting. Through the
// entry, against the simulated library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation/element_map_refresh.h"
#include "emulation/request_entry.h"
#include "emulation/testing/scsi_request.h"
#include "emulation/testing/simulated_split_library.h"
#include "platform/request_deadline.h"
#include "raw_scsi/cdbxfer.h"

namespace tessera::emulation {
namespace {

using testing::Be16;
using testing::MakePassThroughBuffer;
using testing::ModeSenseCdb;
using testing::MoveMediumCdb;
using testing::ReadAnswer;
using testing::ReadElementStatusCdb;
using testing::Request;
using testing::ScsiAnswer;
using testing::ScsiRequest;
using testing::Send;

constexpr std::uint8_t kA = 0;
constexpr std::uint8_t kB = 1;
const std::vector<std::uint8_t> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};

class VirtualChangerTest : public ::testing::Test {
 protected:
  void Start(testing::SimulatedSplitOptions options = {}) {
    library_ = std::make_unique<testing::SimulatedSplitLibrary>(std::move(options));
    ASSERT_TRUE(library_->Start()) << library_->Output();
  }
  // The operation codes the library received, REQUEST SENSE left out.
  std::vector<std::uint8_t> Ops() const {
    std::vector<std::uint8_t> out;
    for (const auto& c : library_->Commands()) out.push_back(c.op);
    return out;
  }
  std::vector<std::vector<std::uint8_t>> CdbsOf(std::uint8_t op) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& c : library_->Commands()) {
      if (c.op == op) out.push_back(c.cdb);
    }
    return out;
  }
  std::unique_ptr<testing::SimulatedSplitLibrary> library_;
};

std::string Text(const std::vector<std::uint8_t>& d, std::size_t at, std::size_t n) {
  if (at >= d.size()) return "";
  return std::string(d.begin() + static_cast<long>(at),
                     d.begin() + static_cast<long>(std::min(d.size(), at + n)));
}

// The maps are read at start-up, before any host command, and every virtual
// library's host hears once that its changer started; INQUIRY and REQUEST
// SENSE do not take that news, other commands report it.
TEST_F(VirtualChangerTest, StartUpReadsTheMapsAndEveryHostHearsOfIt) {
  testing::SimulatedSplitOptions options;
  options.maps_built = false;
  Start(options);
  PrepareVirtualLibraries(ChgemuState());
  EXPECT_EQ(Ops(), (std::vector<std::uint8_t>{0x1A, 0xB8}))
      << "for both, one MODE SENSE and one look for the cleaning cartridge in the drives";
  const TesseraDeviceInfo& b =
      ChgemuState().Table.Devices[testing::VirtualLibraryIndex(library_->options().physical, 1)];
  EXPECT_EQ(b.MapStartingSea, 0x25);
  EXPECT_EQ(b.MapDea, 0x03);

  EXPECT_EQ(Send(Request({0x12, 0, 0, 0, 36, 0}, 36, kA)).scsi_status, 0);
  const ScsiAnswer a = Send(Request(kTestUnitReady, 0, kA));
  EXPECT_EQ(a.scsi_status, 2);
  EXPECT_EQ(a.key(), 6);
  EXPECT_EQ(a.asc(), 0x29);
  EXPECT_EQ(Send(Request(kTestUnitReady, 0, kA)).scsi_status, 0) << "reported once";
  const ScsiAnswer sense = Send(Request({0x03, 0, 0, 0, 18, 0}, 18, kB));
  ASSERT_EQ(sense.data.size(), 18u);
  EXPECT_EQ(sense.data[2] & 0x0F, 6);
  EXPECT_EQ(sense.data[12], 0x29);
  EXPECT_EQ(Send(Request(ReadElementStatusCdb(2, 0x25, 1, 256), 256, kB)).scsi_status, 0);
}

// A cleaning cartridge an earlier run left in a drive goes back to its slot
// as if this run had loaded it, and the cleaning semaphore with it.
TEST_F(VirtualChangerTest, StartUpFindsTheCleaningCartridgeInADrive) {
  Start();
  const Absl& p = library_->options().physical.absl;
  ASSERT_EQ(RawMoveMedium(p.Board, p.Bus, p.ScsiId, p.Lun, 0, 0x29, 0x03), 0u);
  {
    DeviceRunTime& physical = *ChgemuState().RunTime[0];
    platform::CriticalSectionLock hold(physical.Lock);
    MarkMapsStale(physical);
  }
  PrepareVirtualLibraries(ChgemuState());
  platform::Semaphore& semaphore = *ChgemuState().RunTime[0]->CleaningSemaphore;
  EXPECT_NE(semaphore.Wait(0), WAIT_OBJECT_0) << "taken for the cartridge in the drive";
  Send(Request(kTestUnitReady, 0, kA));  // the start's unit attention
  // Physical drive 3 is A's second drive.
  const ScsiAnswer back = Send(Request(MoveMediumCdb(0, 0x02, 0x25), 0, kA));
  EXPECT_EQ(back.scsi_status, 0) << int{back.asc()};
  ASSERT_EQ(semaphore.Wait(0), WAIT_OBJECT_0) << "given back by the move that returned it";
  semaphore.Release(1);
}

// A unit attention of the physical library (its inventory may have changed)
// reaches every virtual library's host as 6/28/00, and the maps are read
// again before the next command that needs them.
TEST_F(VirtualChangerTest, PhysicalUnitAttentionReachesEveryHost) {
  testing::SimulatedSplitOptions options;
  options.extra_description = "fault unit_attention\n";
  Start(options);
  const ScsiAnswer a = Send(Request(kTestUnitReady, 0, kA));
  EXPECT_EQ(a.scsi_status, 2);
  EXPECT_EQ(a.key(), 6);
  EXPECT_EQ(a.asc(), 0x28);
  const ScsiAnswer b = Send(Request(kTestUnitReady, 0, kB));
  EXPECT_EQ(b.key(), 6) << "the sibling's host is told too";
  EXPECT_EQ(b.asc(), 0x28);
  EXPECT_EQ(Send(Request(kTestUnitReady, 0, kB)).scsi_status, 0);
  ASSERT_EQ(Send(Request(ReadElementStatusCdb(4, 0x03, 1, 256), 256, kB)).scsi_status, 0);
  // B's second TEST UNIT READY is answered from the library's last outcome
  // (the unit attention: it carried out the command), not sent.
  EXPECT_EQ(Ops(), (std::vector<std::uint8_t>{0x00, 0x1A, 0xB8}));
}

// What the host receives as the transferred length is what the command
// returned, not the room it gave.
TEST_F(VirtualChangerTest, TransferredLengthIsWhatCameBack) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::uint32_t room;
    std::size_t transferred;
  };
  const Case cases[] = {
      {"standard INQUIRY", {0x12, 0, 0, 0, 255, 0}, 255, 36},
      {"serial number page", {0x12, 1, 0x80, 0, 255, 0}, 255, 4 + 8},
      {"element page", ModeSenseCdb(0x1D, 255, true), 255, 4 + 20},
      {"one slot", ReadElementStatusCdb(2, 0x20, 1, 1024), 1024, 8 + 8 + 48},
      {"cut by the allocation length", {0x12, 0, 0, 0, 20, 0}, 255, 20},
      {"refused", ReadElementStatusCdb(2, 0x29, 1, 1024), 1024, 0},
      {"request sense", {0x03, 0, 0, 0, 252, 0}, 252, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(Request(c.cdb, c.room, kA)).data.size(), c.transferred);
  }
}

// Vital product data: the pages this changer answers, a serial number and a
// device identifier of each virtual library's own; the allocation length is
// 16 bits.
TEST_F(VirtualChangerTest, InquiryHonoursEvpdAndTheWholeAllocationLength) {
  Start();
  const ScsiAnswer pages = Send(Request({0x12, 1, 0x00, 0, 255, 0}, 255, kA));
  ASSERT_EQ(pages.scsi_status, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(pages.data.begin() + 4, pages.data.end()),
            (std::vector<std::uint8_t>{0x00, 0x80, 0x83}))
      << "not 0xCC, whose counters tell of the other virtual libraries' moves";

  std::vector<std::string> ids;
  for (std::uint8_t t : {kA, kB}) {
    const ScsiAnswer id = Send(Request({0x12, 1, 0x83, 0, 255, 0}, 255, t));
    ASSERT_EQ(id.scsi_status, 0);
    ASSERT_GE(id.data.size(), 8u);
    EXPECT_EQ(Be16(id.data, 2) + 4u, id.data.size());
    EXPECT_EQ(id.data[5] & 0x0F, 1) << "a T10 vendor identifier";
    const std::string text = Text(id.data, 8, id.data[7]);
    EXPECT_EQ(text.substr(0, 8), "SIMLIB  ") << "the vendor stays";
    EXPECT_EQ(text.substr(8, 2), "0" + std::to_string(t));
    ids.push_back(text);
  }
  EXPECT_NE(ids[0], ids[1]);

  struct Refused {
    const char* name;
    std::vector<std::uint8_t> cdb;
  };
  const Refused refused[] = {
      {"a page without EVPD", {0x12, 0, 0x80, 0, 255, 0}},
      {"a page the changer does not answer", {0x12, 1, 0xB0, 0, 255, 0}},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const ScsiAnswer answer = Send(Request(r.cdb, 255, kA));
    EXPECT_EQ(answer.scsi_status, 2);
    EXPECT_EQ(answer.key(), 5);
    EXPECT_EQ(answer.asc(), 0x24);
  }
  // Allocation length 0x0100: byte 4 alone would say 0.
  EXPECT_EQ(Send(Request({0x12, 0, 0, 0x01, 0x00, 0}, 256, kA)).data.size(), 36u);
}

// Drive identifiers reach the host with its drives' own addresses.
TEST_F(VirtualChangerTest, DriveIdentifiersPassThrough) {
  Start();
  std::vector<std::uint8_t> cdb = ReadElementStatusCdb(4, 0x03, 2, 4096, false);
  cdb[6] = 0x01;  // DVCID
  const ScsiAnswer answer = Send(Request(cdb, 4096, kB));
  ASSERT_EQ(answer.scsi_status, 0);
  ASSERT_EQ(CdbsOf(0xB8).size(), 1u);
  EXPECT_EQ(CdbsOf(0xB8)[0][6], 0x01) << "DVCID sent on";
  const std::size_t length = Be16(answer.data, 10);
  ASSERT_EQ(length, 12u + 4 + 32);
  ASSERT_EQ(answer.data.size(), 16 + 2 * length);
  // B's drives are physical drives 2 and 4, at B's addresses 3 and 4.
  EXPECT_EQ(Be16(answer.data, 16), 0x03);
  EXPECT_EQ(Text(answer.data, 16 + 16, 13), "ABC123-DRIVE2");
  EXPECT_EQ(Be16(answer.data, 16 + length), 0x04);
  EXPECT_EQ(Text(answer.data, 16 + length + 16, 13), "ABC123-DRIVE4");
}

// MODE SELECT may not re-address the library; other pages go through.
TEST_F(VirtualChangerTest, ModeSelectOfTheElementPageIsRefused) {
  Start();
  std::vector<std::uint8_t> elements = {0, 0, 0, 0, 0x1D, 18};
  elements.resize(24, 0);
  ScsiRequest request = Request({0x15, 0x10, 0, 0, 24, 0});
  request.data_out = elements;
  const ScsiAnswer refused = Send(request);
  EXPECT_EQ(refused.scsi_status, 2);
  EXPECT_EQ(refused.key(), 5);
  EXPECT_EQ(refused.asc(), 0x26);
  EXPECT_TRUE(library_->Log().empty());

  std::vector<std::uint8_t> caps = {0, 0, 0, 0, 0x1F, 18, 0x0E, 0, 0, 0x0E, 0x0E, 0x0E};
  caps.resize(24, 0);
  caps[4 + 13] = caps[4 + 14] = caps[4 + 15] = 0x0E;
  request.data_out = caps;
  EXPECT_EQ(Send(request).scsi_status, 0);
  EXPECT_EQ(Ops(), (std::vector<std::uint8_t>{0x15}));
}

// A command that changes the library is not started once its host stopped
// waiting; one that only reads still runs.
TEST_F(VirtualChangerTest, StateChangingCommandPastItsDeadlineIsNotStarted) {
  Start();
  const std::vector<std::vector<std::uint8_t>> changing = {
      MoveMediumCdb(0, 0x20, 0x01), {0x07, 0, 0, 0, 0, 0}, {0xE7, 1, 0, 0x20, 0, 0, 0, 1, 0, 0}};
  for (const auto& cdb : changing) {
    SCOPED_TRACE(int{cdb[0]});
    auto buffer = MakePassThroughBuffer(Request(cdb, 0, kA));
    buffer->Reserved = MonotonicMillis32() - 1000;  // a second ago
    CHGEMUConvertDriverBufferToIOCTL(buffer.get());
    const ScsiAnswer answer = ReadAnswer(*buffer);
    EXPECT_EQ(answer.status, kDeadlinePassedStatus);
    EXPECT_EQ(answer.scsi_status, 2);
    EXPECT_EQ(answer.key(), 0x0B);
  }
  EXPECT_TRUE(library_->Log().empty());
  auto tur = MakePassThroughBuffer(Request(kTestUnitReady, 0, kA));
  tur->Reserved = MonotonicMillis32() - 1000;
  CHGEMUConvertDriverBufferToIOCTL(tur.get());
  EXPECT_EQ(tur->Status, 0u);
  auto later = MakePassThroughBuffer(Request(MoveMediumCdb(0, 0x20, 0x01), 0, kA));
  StampRequestDeadline(*later, 60000);
  CHGEMUConvertDriverBufferToIOCTL(later.get());
  EXPECT_EQ(later->Status, 0u);
}

// REQUEST SENSE: the virtual library's own sense of a failed command that
// took no autosense, once, else NO SENSE; a sibling's failure is not its.
TEST_F(VirtualChangerTest, RequestSenseHandsOutTheHostsOwnSense) {
  Start();
  ScsiRequest move = Request(MoveMediumCdb(0, 0x20, 0x03), 0, kA);  // B's drive
  move.sense_length = 0;
  EXPECT_EQ(Send(move).scsi_status, 2);
  const std::vector<std::uint8_t> request_sense = {0x03, 0, 0, 0, 18, 0};
  const ScsiAnswer b = Send(Request(request_sense, 18, kB));
  EXPECT_EQ(b.data[2] & 0x0F, 0) << "B has nothing to report";
  const ScsiAnswer a = Send(Request(request_sense, 18, kA));
  EXPECT_EQ(a.data[2] & 0x0F, 5);
  EXPECT_EQ(a.data[12], 0x21);
  EXPECT_EQ(Send(Request(request_sense, 18, kA)).data[2] & 0x0F, 0) << "handed out once";
  EXPECT_TRUE(library_->Log().empty());
}

// The physical library is prevented while any virtual library prevents.
TEST_F(VirtualChangerTest, PreventAllowIsKeptPerVirtualLibrary) {
  Start();
  auto prevent = [](std::uint8_t target, std::uint8_t on) {
    return Send(Request({0x1E, 0, 0, 0, on, 0}, 0, target)).scsi_status;
  };
  EXPECT_EQ(prevent(kA, 1), 0);
  EXPECT_EQ(prevent(kB, 1), 0);
  EXPECT_EQ(prevent(kA, 0), 0);
  EXPECT_EQ(prevent(kB, 0), 0);
  const auto sent = CdbsOf(0x1E);
  ASSERT_EQ(sent.size(), 2u) << "told when the first prevents and the last allows";
  EXPECT_EQ(sent[0][4], 1);
  EXPECT_EQ(sent[1][4], 0);
}

// Commands naming elements are translated onto the physical library and
// refused, unsent, outside the virtual library's own elements.
TEST_F(VirtualChangerTest, ElementCommandsAreTranslated) {
  Start();
  struct Case {
    const char* name;
    std::uint8_t target;
    std::vector<std::uint8_t> cdb;
    std::uint8_t scsi_status;
    std::uint8_t asc;
    std::vector<std::uint8_t> sent;  // the CDB the library received, if any
  };
  const Case cases[] = {
      {"position to B's first drive",
       kB,
       {0x2B, 0, 0, 0, 0, 0x03, 0, 0, 0, 0},
       0,
       0,
       {0x2B, 0, 0, 0, 0, 0x02, 0, 0, 0, 0}},
      {"position to A's drive", kA, {0x2B, 0, 0, 0, 0, 0x03, 0, 0, 0, 0}, 2, 0x21, {}},
      {"initialize B's drives",
       kB,
       {0xE7, 1, 0, 0x03, 0, 0, 0, 2, 0, 0},
       0,
       0,
       {0xE7, 1, 0, 0x02, 0, 0, 0, 1, 0, 0}},
      {"initialize past A's elements", kA, {0xE7, 1, 0, 0x26, 0, 0, 0, 2, 0, 0}, 2, 0x21, {}},
      {"exchange A's slot with its drive",
       kA,
       {0xA6, 0, 0, 0, 0, 0x20, 0, 0x02, 0, 0x20, 0, 0},
       2,
       0x3B,
       {0xA6, 0, 0, 0, 0, 0x20, 0, 0x03, 0, 0x20, 0, 0}},
      {"exchange with the cleaning slot",
       kA,
       {0xA6, 0, 0, 0, 0, 0x20, 0, 0x25, 0, 0x20, 0, 0},
       2,
       0x21,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = library_->Commands().size();
    const ScsiAnswer answer = Send(Request(c.cdb, 0, c.target));
    EXPECT_EQ(answer.scsi_status, c.scsi_status);
    EXPECT_EQ(answer.asc(), c.asc);
    const auto commands = library_->Commands();
    if (c.sent.empty()) {
      EXPECT_EQ(commands.size(), before);
    } else {
      ASSERT_GT(commands.size(), before);
      EXPECT_EQ(commands[before].cdb, c.sent);
    }
  }
  // Initializing B's drives covers physical 2 and 4: two runs.
  EXPECT_EQ(CdbsOf(0xE7).size(), 2u);
}

// MODE SENSE(10) gets the same virtual pages; the capabilities page says no
// move touches the picker.
TEST_F(VirtualChangerTest, ModeSense10RewritesTheElementAndCapabilitiesPages) {
  Start();
  const ScsiAnswer answer = Send(Request({0x5A, 0x08, 0x3F, 0, 0, 0, 0, 0x01, 0x00, 0}, 256, kB));
  ASSERT_EQ(answer.scsi_status, 0);
  ASSERT_GE(answer.data.size(), 8u + 20);
  EXPECT_EQ(Be16(answer.data, 0) + 2u, answer.data.size());
  EXPECT_EQ(answer.data[8], 0x1D);
  EXPECT_EQ(Be16(answer.data, 8 + 6), 0x25) << "B's first slot";
  EXPECT_EQ(Be16(answer.data, 8 + 8), 5);
  EXPECT_EQ(Be16(answer.data, 8 + 14), 0x03) << "B's first drive";
  EXPECT_EQ(Be16(answer.data, 8 + 16), 2);
  std::size_t at = 8 + 20;
  at += 2 + answer.data[at + 1];  // transport geometry
  ASSERT_EQ(answer.data[at], 0x1F);
  EXPECT_EQ(answer.data[at + 4], 0);
  EXPECT_EQ(answer.data[at + 5] & 0x01, 0);
}

}  // namespace
}  // namespace tessera::emulation
