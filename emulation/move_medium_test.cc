// MOVE MEDIUM: the kinds of move, their translation onto the physical
// library, and the one cleaning cartridge shared by all virtual libraries.
#include "emulation/move_medium.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "emulation/request_entry.h"
#include "emulation/testing/scsi_request.h"
#include "emulation/testing/simulated_split_library.h"
#include "platform/clock.h"
#include "platform/request_deadline.h"

namespace tessera::emulation {
namespace {

using testing::Be16;
using testing::MoveMediumCdb;
using testing::Request;
using testing::ScsiAnswer;
using testing::Send;

// Targets of the two virtual libraries. In the cases below A's drives 0x01 and 0x02 are physical
// drives 0x01 and 0x03, and B's 0x03 and 0x04 are 0x02 and 0x04. A's last slot 0x25 and B's 0x29
// both stand for the physical cleaning slot 0x29.
constexpr std::uint8_t kA = 0;
constexpr std::uint8_t kB = 1;

// A's map: slots 0x0020-0x0025, mail slots 0x0010-0x0011, drives 0x0001-0x0002.
TEST(DecodeTapeMovement, KindsOfMove) {
  TesseraDeviceInfo a{};
  a.MapStartingSea = 0x20;
  a.MapEndingSea = 0x25;
  a.MapIea = 0x10;
  a.MapIeElements = 2;
  a.MapDea = 0x01;
  a.MapDrives = 2;
  struct Case {
    const char* name;
    std::uint16_t source;
    std::uint16_t destination;
    std::uint32_t kind;
  };
  // The slot cases include both ends of the map, 0x20 and 0x25, and the sibling's elements lie one
  // past the end: drive 0x03 and slot 0x26. The picker is address 0, which lies in none of the
  // three ranges here.
  const Case cases[] = {
      {"slot to mail slot", 0x21, 0x10, kMoveToMailSlot},
      {"mail slot to slot", 0x11, 0x25, kMoveFromMailSlot},
      {"slot to drive", 0x25, 0x02, kMoveToDrive},
      {"drive to slot", 0x01, 0x20, kMoveFromDrive},
      {"slot to slot", 0x21, 0x22, kMoveStorageToStorage},
      {"drive to drive", 0x01, 0x02, kMoveDriveToDrive},
      {"drive to mail slot", 0x02, 0x10, kMoveDriveToMailSlot},
      {"mail slot to drive", 0x10, 0x01, kMoveMailSlotToDrive},
      {"mail slot to mail slot", 0x10, 0x11, kMoveMailSlotToMailSlot},
      {"to a sibling's drive", 0x20, 0x03, kIllegalMove},
      {"from a sibling's slot", 0x26, 0x01, kIllegalMove},
      {"from the picker", 0x00, 0x20, kIllegalMove},
      {"to the picker", 0x20, 0x00, kIllegalMove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeTapeMovement(a, c.source, c.destination), c.kind);
  }
  // All fields are zero, so each range is the single address 0 and neither address is found.
  TesseraDeviceInfo unmapped{};
  EXPECT_EQ(DecodeTapeMovement(unmapped, 0x20, 0x10), kIllegalMove);
}

class MoveMediumTest : public ::testing::Test {
 protected:
  void Start(testing::SimulatedSplitOptions options = {}) {
    library_ = std::make_unique<testing::SimulatedSplitLibrary>(std::move(options));
    ASSERT_TRUE(library_->Start()) << library_->Output();
  }

  ScsiAnswer Move(std::uint8_t target, std::uint16_t from, std::uint16_t to) {
    return Send(Request(MoveMediumCdb(0, from, to), 0, target));
  }

  // The moves the library received: (source, destination).
  std::vector<std::pair<std::uint16_t, std::uint16_t>> Moves() const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (const auto& c : library_->Commands()) {
      // 0xA5 is the MOVE MEDIUM operation code. The checks on the cleaning slot also send READ
      // ELEMENT STATUS, which must not count as a move.
      if (c.op == 0xA5) out.push_back({Be16(c.cdb, 4), Be16(c.cdb, 6)});
    }
    return out;
  }

  bool CleaningSemaphoreFree() {
    platform::Semaphore& s = *ChgemuState().RunTime[0]->CleaningSemaphore;
    if (s.Wait(0) != WAIT_OBJECT_0) return false;
    s.Release(1);
    return true;
  }

  std::unique_ptr<testing::SimulatedSplitLibrary> library_;
};

// One after another, each move with what the library is asked to do.
TEST_F(MoveMediumTest, MovesAreTranslatedOntoThePhysicalLibrary) {
  Start();
  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint16_t source;
    std::uint16_t destination;
    std::uint16_t sent_source;
    std::uint16_t sent_destination;
    bool cleaning_taken;  // afterwards
  };
  // Order matters, since each move starts from where the earlier ones left the cartridges. A's
  // load from 0x25 to 0x02 must arrive as 0x29 to 0x03, while B's 0x25 is an ordinary slot and
  // stays 0x25.
  const Case cases[] = {
      {"A slot to mail slot", kA, 0x21, 0x10, 0x21, 0x10, false},
      {"A mail slot to slot", kA, 0x10, 0x24, 0x10, 0x24, false},
      {"A loads the cleaning cartridge", kA, 0x25, 0x02, 0x29, 0x03, true},
      {"A unloads it", kA, 0x02, 0x25, 0x03, 0x29, false},
      {"A cleaning cartridge to mail slot", kA, 0x25, 0x11, 0x29, 0x11, false},
      {"A cleaning cartridge from mail slot", kA, 0x11, 0x25, 0x11, 0x29, false},
      {"B loads its first slot", kB, 0x25, 0x03, 0x25, 0x02, false},
      {"B unloads it", kB, 0x03, 0x28, 0x02, 0x28, false},
      {"B loads the cleaning cartridge", kB, 0x29, 0x04, 0x29, 0x04, true},
      {"B unloads it", kB, 0x04, 0x29, 0x04, 0x29, false},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Move(c.target, c.source, c.destination);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.scsi_status, 0);
    const auto moves = Moves();
    // Exactly one more move than before: a case that sends nothing or sends twice stops the test,
    // since the later rows would start from the wrong state.
    ASSERT_EQ(moves.size(), ++sent);
    EXPECT_EQ(moves.back(), std::make_pair(c.sent_source, c.sent_destination));
    EXPECT_EQ(CleaningSemaphoreFree(), !c.cleaning_taken);
  }
}

// A move the virtual changer does not take is an illegal request naming the
// address, as a changer answers it, and never reaches the library; a target
// without a virtual library is no device at all.
TEST_F(MoveMediumTest, RefusedMovesNeverReachTheLibrary) {
  Start();
  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint16_t source;
    std::uint16_t destination;
    std::uint32_t status;
    std::uint8_t scsi_status;
    std::uint8_t key, asc, ascq;
  };
  // Status 2 with SCSI status 2 (CHECK CONDITION) goes with sense 21/01, INVALID ELEMENT ADDRESS.
  // Target 7 has no virtual library and gets status 1167, with the SCSI status and the sense
  // fields all zero.
  const Case cases[] = {
      {"to the sibling's drive", kA, 0x20, 0x03, 2, 2, kSenseKeyIllegalRequest, 0x21, 0x01},
      {"from the sibling's slot", kA, 0x26, 0x01, 2, 2, kSenseKeyIllegalRequest, 0x21, 0x01},
      {"from the picker", kA, 0x00, 0x21, 2, 2, kSenseKeyIllegalRequest, 0x21, 0x01},
      {"past every element", kB, 0x20, 0x7000, 2, 2, kSenseKeyIllegalRequest, 0x21, 0x01},
      {"no virtual library", 7, 0x20, 0x01, 1167, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Move(c.target, c.source, c.destination);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.scsi_status, c.scsi_status);
    EXPECT_EQ(answer.key(), c.key);
    EXPECT_EQ(answer.asc(), c.asc);
    EXPECT_EQ(answer.ascq(), c.ascq);
  }
  EXPECT_TRUE(library_->Log().empty());
}

// Between any two of its own elements, as the physical library moves them.
TEST_F(MoveMediumTest, MovesBetweenAnyOwnElements) {
  Start();
  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint16_t source, destination;
    std::uint16_t sent_source, sent_destination;
  };
  // After the first row, one cartridge of B goes through all the rows: slot 0x25, mail slot 0x10,
  // drive 0x04, drive 0x03, mail slot 0x11 and back to 0x10. Each of them thus needs the one
  // before it. Drive 0x03 is sent as 0x02.
  const Case cases[] = {
      {"slot to slot", kA, 0x20, 0x24, 0x20, 0x24},
      {"slot to mail slot", kB, 0x25, 0x10, 0x25, 0x10},
      {"mail slot to drive", kB, 0x10, 0x04, 0x10, 0x04},
      {"drive to drive", kB, 0x04, 0x03, 0x04, 0x02},
      {"drive to mail slot", kB, 0x03, 0x11, 0x02, 0x11},
      {"mail slot to mail slot", kB, 0x11, 0x10, 0x11, 0x10},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Move(c.target, c.source, c.destination);
    EXPECT_EQ(answer.status, 0u);
    const auto moves = Moves();
    ASSERT_EQ(moves.size(), ++sent);
    EXPECT_EQ(moves.back(), std::make_pair(c.sent_source, c.sent_destination));
  }
}

// The shared cleaning slot holds the cleaning cartridge only, and the
// cartridge leaves the drive it was loaded into only for that slot; the
// semaphore is given back once, by the move that brings it back.
TEST_F(MoveMediumTest, CleaningSlotTakesOnlyTheCleaningCartridge) {
  Start();
  struct Case {
    const char* name;
    std::uint8_t target;
    std::uint16_t source, destination;
    std::uint8_t scsi_status, key, asc, ascq;
    bool cleaning_taken;  // afterwards
  };
  // One continuous story. The first row finds the cleaning slot full and gets 3B/0D; once A has
  // loaded the cartridge the slot is empty, so a data cartridge gets 21/01 instead. The return to
  // 0x25 frees the semaphore. The export then leaves the slot empty with no drive holding the
  // cartridge, so B's load gets 3B/0E without a wait, until a new one comes in through mail slot
  // 0x11.
  const Case cases[] = {
      {"a data cartridge into the full cleaning slot", kA, 0x21, 0x25, 2, 5, 0x3B, 0x0D, false},
      {"A loads the cleaning cartridge", kA, 0x25, 0x02, 0, 0, 0, 0, true},
      {"A loads a data cartridge", kA, 0x21, 0x01, 0, 0, 0, 0, true},
      {"the data cartridge into the empty cleaning slot", kA, 0x01, 0x25, 2, 5, 0x21, 0x01, true},
      {"B puts a data cartridge in a mail slot", kB, 0x26, 0x10, 0, 0, 0, 0, true},
      {"from the mail slot while a drive holds it", kB, 0x10, 0x29, 2, 5, 0x21, 0x01, true},
      {"the cleaning cartridge into an ordinary slot", kA, 0x02, 0x24, 2, 5, 0x21, 0x01, true},
      {"the cleaning cartridge to a mail slot", kA, 0x02, 0x11, 2, 5, 0x21, 0x01, true},
      {"the cleaning cartridge back", kA, 0x02, 0x25, 0, 0, 0, 0, false},
      {"the data cartridge home", kA, 0x01, 0x21, 0, 0, 0, 0, false},
      {"exported through a mail slot", kB, 0x29, 0x11, 0, 0, 0, 0, false},
      {"a load from the empty cleaning slot", kB, 0x29, 0x03, 2, 5, 0x3B, 0x0E, false},
      {"a new one put in through a mail slot", kA, 0x11, 0x25, 0, 0, 0, 0, false},
      {"B loads it", kB, 0x29, 0x03, 0, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScsiAnswer answer = Move(c.target, c.source, c.destination);
    EXPECT_EQ(answer.scsi_status, c.scsi_status);
    EXPECT_EQ(answer.key(), c.key);
    EXPECT_EQ(answer.asc(), c.asc);
    EXPECT_EQ(answer.ascq(), c.ascq);
    // Checked after refused rows too: a refusal must leave the semaphore as it found it, taken or
    // free.
    EXPECT_EQ(CleaningSemaphoreFree(), !c.cleaning_taken);
  }
}

// One move and what it must get: GOOD (asc 0), or the refusal's sense.
struct Step {
  std::uint8_t target;
  std::uint16_t from, to;
  std::uint8_t asc = 0, ascq = 0;
};

// Where each cartridge stands, by volume tag, as the library keeps it.
std::map<std::string, std::uint16_t> Positions(const testing::SimulatedSplitLibrary& library) {
  std::map<std::string, std::uint16_t> out;
  std::ifstream in(const_cast<testing::SimulatedSplitLibrary&>(library).simulator().state_file());
  std::string word, tag, address;
  while (in >> word) {
    if (word != "element") continue;
    in >> address >> tag;
    out[tag] = static_cast<std::uint16_t>(std::stoul(address, nullptr, 16));
  }
  return out;
}

// Moves into the shared cleaning slot from every element kind of both
// libraries, a data cartridge in each source, with the cleaning cartridge in
// each place it may legitimately be: only the cleaning cartridge ever
// enters the slot, nothing of one library is reached by the other, and the
// cleaning cartridge goes home from wherever it is but never into an
// ordinary slot. A: slots 0x20-0x24 (0x25 the cleaning slot), drives
// 0x01-0x02; B: slots 0x25-0x28 (0x29), drives 0x03-0x04; mail slots 0x10-0x11.
TEST_F(MoveMediumTest, OnlyTheCleaningCartridgeEntersItsSlotFromAnywhere) {
  constexpr std::uint8_t kInvalid = 0x21, kAddress = 0x01;
  struct Place {
    const char* name;
    std::vector<Step> there;     // bring the cleaning cartridge there
    std::vector<Step> cleaning;  // its own moves from there, the last one home
    std::uint16_t physical;      // where it is (the library's address)
  };
  const Place places[] = {
      {"in its slot", {}, {{kA, 0x25, 0x24, kInvalid, kAddress}, {kB, 0x29, 0x28, kInvalid, kAddress}},
       0x29},
      {"in a drive of A",
       {{kA, 0x25, 0x02}},
       {{kA, 0x02, 0x24, kInvalid, kAddress}, {kA, 0x02, 0x11, kInvalid, kAddress}, {kA, 0x02, 0x25}},
       0x03},
      {"in a drive of B",
       {{kB, 0x29, 0x04}},
       {{kB, 0x04, 0x28, kInvalid, kAddress}, {kA, 0x04, 0x25, kInvalid, kAddress}, {kB, 0x04, 0x29}},
       0x04},
      {"in a mail slot",
       {{kA, 0x25, 0x11}},
       {{kA, 0x11, 0x24, kInvalid, kAddress}, {kB, 0x11, 0x28, kInvalid, kAddress}, {kB, 0x11, 0x29}},
       0x11},
      {"in a drive it was loaded into from a mail slot",
       {{kA, 0x25, 0x11}, {kB, 0x11, 0x04}},
       {{kB, 0x04, 0x11, kInvalid, kAddress}, {kB, 0x04, 0x29}},
       0x04},
  };
  // A data cartridge in each kind of source: A's and B's slots hold theirs.
  const std::vector<Step> data = {{kA, 0x21, 0x01}, {kB, 0x26, 0x03}, {kA, 0x22, 0x10}};
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    Start();
    for (const Step& s : data) ASSERT_EQ(Move(s.target, s.from, s.to).scsi_status, 0);
    for (const Step& s : place.there) ASSERT_EQ(Move(s.target, s.from, s.to).scsi_status, 0);
    ASSERT_EQ(Positions(*library_).at("CLN001"), place.physical);
    const bool slot_full = place.physical == 0x29;
    const std::uint8_t asc = slot_full ? 0x3B : kInvalid;
    const std::uint8_t ascq = slot_full ? 0x0D : kAddress;
    const std::vector<Step> into_slot = {
        {kA, 0x20, 0x25, asc, ascq},           {kA, 0x01, 0x25, asc, ascq},
        {kA, 0x10, 0x25, asc, ascq},           {kB, 0x25, 0x29, asc, ascq},
        {kB, 0x03, 0x29, asc, ascq},           {kB, 0x10, 0x29, asc, ascq},
        {kA, 0x26, 0x25, kInvalid, kAddress},  // B's slot, seen from A
        {kA, 0x03, 0x25, kInvalid, kAddress},  // B's drive, not one of A's
        {kB, 0x20, 0x29, kInvalid, kAddress},  // A's slot, seen from B
        {kB, 0x01, 0x29, kInvalid, kAddress},  // A's drive, not one of B's
    };
    std::vector<Step> steps = into_slot;
    steps.insert(steps.end(), place.cleaning.begin(), place.cleaning.end());
    for (const Step& s : steps) {
      SCOPED_TRACE(std::to_string(s.target) + ": " + std::to_string(s.from) + " to " +
                   std::to_string(s.to));
      const std::size_t sent = Moves().size();
      const ScsiAnswer answer = Move(s.target, s.from, s.to);
      EXPECT_EQ(answer.scsi_status, s.asc == 0 ? 0 : 2);
      EXPECT_EQ(answer.asc(), s.asc);
      EXPECT_EQ(answer.ascq(), s.ascq);
      if (s.asc != 0) {
        EXPECT_EQ(Moves().size(), sent) << "a refused move reached the library";
      }
    }
    const auto at = Positions(*library_);
    EXPECT_EQ(at.at("CLN001"), 0x29);
    EXPECT_EQ(at.at("A00002"), 0x01);
    EXPECT_EQ(at.at("B00002"), 0x02);
    EXPECT_EQ(at.at("A00003"), 0x10);
    EXPECT_TRUE(CleaningSemaphoreFree());
    library_.reset();
  }
}

// The cleaning cartridge is known by its medium type where the library
// reports one, else by its volume tag ("CLN..." or the tag it had in the
// cleaning slot at start-up), else by where the emulation put it.
class CleaningCartridgeRecognitionTest
    : public MoveMediumTest,
      public ::testing::WithParamInterface<std::tuple<const char*, const char*, const char*, bool>> {
};

TEST_P(CleaningCartridgeRecognitionTest, DataStaysOutOfTheCleaningSlotAndTheCartridgeGoesHome) {
  const auto& [name, description, tag, learn] = GetParam();
  testing::SimulatedSplitOptions options;
  options.extra_description = description;
  options.cleaning_tag = tag;
  options.learn_cleaning_cartridge = learn;
  Start(options);
  const Step steps[] = {
      {kA, 0x25, 0x11},              // exported to a mail slot
      {kA, 0x20, 0x10},              // a data cartridge to the other
      {kA, 0x10, 0x25, 0x21, 0x01},  // which does not enter the cleaning slot
      {kB, 0x10, 0x29, 0x21, 0x01},
      {kA, 0x11, 0x24, 0x21, 0x01},  // nor the cleaning cartridge an ordinary slot
      {kA, 0x11, 0x01},              // loaded from the mail slot
      {kA, 0x01, 0x25},              // and home
      {kA, 0x10, 0x20},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.from) + " to " + std::to_string(s.to));
    const ScsiAnswer answer = Move(s.target, s.from, s.to);
    EXPECT_EQ(answer.scsi_status, s.asc == 0 ? 0 : 2);
    EXPECT_EQ(answer.asc(), s.asc);
    EXPECT_EQ(answer.ascq(), s.ascq);
  }
  EXPECT_EQ(Positions(*library_).at(tag), 0x29);
  EXPECT_TRUE(CleaningSemaphoreFree());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CleaningCartridgeRecognitionTest,
    ::testing::Values(std::make_tuple("MediumType", "", "CLN001", false),
                      std::make_tuple("VolumeTagPrefix", "medium_types no\n", "CLN001", false),
                      std::make_tuple("VolumeTagAtStartUp", "medium_types no\n", "HEADCLEAN1",
                                      true),
                      std::make_tuple("WhereItWasPut", "medium_types no\nvolume_tags no\n",
                                      "CLN001", false)),
    [](const auto& info) { return std::string(std::get<0>(info.param)); });

TEST_F(MoveMediumTest, LibraryRefusalCarriesItsSense) {
  Start();
  const ScsiAnswer answer = Move(kB, 0x26, 0x03);  // fine
  ASSERT_EQ(answer.status, 0u);
  // No check in the handler catches this, because slot 0x27 and drive 0x03 are both B's own. The
  // move is sent, and the sense 3B/0D is the library's answer.
  const ScsiAnswer full = Move(kB, 0x27, 0x03);  // that drive is full now
  EXPECT_EQ(full.scsi_status, 2);
  EXPECT_EQ(full.key(), kSenseKeyIllegalRequest);
  EXPECT_EQ(full.asc(), 0x3B);
  EXPECT_EQ(full.ascq(), 0x0D);
}

// No MODE SENSE of the host is needed: the first command reads the maps.
TEST_F(MoveMediumTest, FirstCommandNeedsNoModeSense) {
  testing::SimulatedSplitOptions options;
  // Starts with the element maps unread, so LoadContext has to build them before drive 0x03 can be
  // translated to 0x02.
  options.maps_built = false;
  Start(options);
  EXPECT_EQ(Move(kB, 0x25, 0x03).status, 0u);
  EXPECT_EQ(Moves(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0x25, 0x02}}));
}

TEST_F(MoveMediumTest, WithoutCleaningSlotTheLastSlotIsJustASlot) {
  testing::SimulatedSplitOptions options;
  // With no cleaning slot, A's 0x25 is sent as 0x25 and not as 0x29, and a load from it takes no
  // semaphore.
  options.physical.cleaning_slot = kNoCleaningSlot;
  Start(options);
  ASSERT_EQ(Move(kA, 0x25, 0x01).status, 0u);
  EXPECT_TRUE(CleaningSemaphoreFree());
  ASSERT_EQ(Move(kA, 0x01, 0x25).status, 0u);
  EXPECT_EQ(Moves(),
            (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0x25, 0x01}, {0x01, 0x25}}));
}

// While A has the cleaning cartridge in a drive, B's load of it waits until
// A has put it back, then goes ahead.
TEST_F(MoveMediumTest, SecondCleaningLoadWaitsForTheCartridge) {
  Start();
  ASSERT_EQ(Move(kA, 0x25, 0x01).status, 0u);
  // Runs on its own thread because the call blocks until A's move back releases the semaphore.
  auto b_load = std::async(std::launch::async, [&] { return Move(kB, 0x29, 0x03); });
  // A time-out is the wanted result here: after 300 ms B is still waiting.
  ASSERT_EQ(b_load.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(Moves().size(), 1u) << "B's load must wait";

  ASSERT_EQ(Move(kA, 0x01, 0x25).status, 0u);
  const ScsiAnswer b = b_load.get();
  EXPECT_EQ(b.status, 0u);
  EXPECT_EQ(Moves(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{
                         {0x29, 0x01}, {0x01, 0x29}, {0x29, 0x02}}));
  // Taken again, now by B's load.
  EXPECT_FALSE(CleaningSemaphoreFree());
}

// The wait ends after 15 minutes, or before the host's time-out when that
// comes first; either way the host is told the cartridge is in use, and the
// load is not carried out later, when the cartridge comes back.
TEST_F(MoveMediumTest, CleaningLoadWaitEndsInTimeAndIsNeverCarriedOutLater) {
  Start();
  ASSERT_EQ(Move(kA, 0x25, 0x01).status, 0u);
  struct Case {
    const char* name;
    const char* scale;
    std::uint32_t host_timeout_ms;  // 0: no deadline
  };
  const Case cases[] = {
      {"15 minutes", "0.0005", 0},           // 15 minutes in 450 ms
      {"the host's time-out", "1", 300},     // long before 15 minutes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TESSERA_TIME_SCALE", c.scale, 1);
    auto buffer = testing::MakePassThroughBuffer(Request(MoveMediumCdb(0, 0x29, 0x03), 0, kB));
    if (c.host_timeout_ms != 0) StampRequestDeadline(*buffer, c.host_timeout_ms);
    CHGEMUConvertDriverBufferToIOCTL(buffer.get());
    const ScsiAnswer b = testing::ReadAnswer(*buffer);
    EXPECT_EQ(b.status, 2u);
    EXPECT_EQ(b.scsi_status, 2);
    EXPECT_EQ(b.key(), kSenseKeyNotReady);
    EXPECT_EQ(b.asc(), 0x04);
    EXPECT_EQ(b.ascq(), 0x07);
  }
  setenv("TESSERA_TIME_SCALE", "0.01", 1);
  ASSERT_EQ(Move(kA, 0x01, 0x25).status, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Moves(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0x29, 0x01},
                                                                          {0x01, 0x29}}));
  EXPECT_TRUE(CleaningSemaphoreFree());
}

// A load the library refuses leaves the cartridge in its slot, so the next
// load must not wait for it.
TEST_F(MoveMediumTest, RefusedCleaningLoadGivesTheCartridgeBack) {
  testing::SimulatedSplitOptions options;
  // The fault hits A's load and lets B's later one through.
  options.simulator_args = {"--fault", "fail_move 1"};
  Start(options);
  // If the semaphore were still taken, B's load would fail after 450 ms and not hold the test up
  // for 15 minutes.
  setenv("TESSERA_TIME_SCALE", "0.0005", 1);
  const ScsiAnswer a = Move(kA, 0x25, 0x01);
  EXPECT_EQ(a.scsi_status, 2);
  EXPECT_EQ(a.key(), kSenseKeyHardwareError);
  // The destructor of CleaningCartridgeLoad gave it back when MoveMedium returned. CleaningDrive
  // was not set either, as that needs a result of 0.
  EXPECT_TRUE(CleaningSemaphoreFree());
  const ScsiAnswer b = Move(kB, 0x29, 0x03);
  EXPECT_EQ(b.status, 0u);
  EXPECT_EQ(b.scsi_status, 0);
}

}  // namespace
}  // namespace tessera::emulation
