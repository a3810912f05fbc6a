// The library around the command set: sense per initiator, unit attention,
// readiness, the mechanism's time, injected failures and the state file.
#include "outside/changer_sim/changer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/machine_root.h"

namespace tessera::changer_sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives transport 0x00, drives 0x01 and 0x02, and slots 0x20 to 0x23. A1 is in 0x20 and A2 in
// 0x21, so 0x22 serves as an empty source.
constexpr char kLibrary[] =
    "vendor V\nproduct P\nrevision 1\nserial CHG-1\ntransport 1 0\ndata_transfer 2 1\n"
    "storage 4 0x20\ncartridge 0x20 A1 A2\n";

const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const Bytes kInquiry = {0x12, 0, 0, 0, 36, 0};
const Bytes kRequestSense = {0x03, 0, 0, 0, 18, 0};
const Bytes kInitialize = {0x07, 0, 0, 0, 0, 0};

// Bytes 2 and 3 stay zero, which names transport element 0, the only one in this library.
Bytes Move(std::uint16_t source, std::uint16_t destination) {
  Bytes c(12, 0);
  c[0] = scsi::kMoveMedium;
  scsi::PutBe16(&c[4], source);
  scsi::PutBe16(&c[6], destination);
  return c;
}

class ChangerTest : public ::testing::Test {
 protected:
  // Starts from the description's cartridges without reading or writing the state file. The path
  // uses the serial number in kLibrary, so tests that load the file must name the same one.
  std::unique_ptr<Changer> Make(const std::string& extra = "") {
    Description d;
    std::string error;
    EXPECT_TRUE(ParseDescription(std::string(kLibrary) + extra, "lib", &d, &error)) << error;
    SavedState s;
    s.positions = d.cartridges;
    return std::make_unique<Changer>(d, s, StateFilePath("CHG-1"));
  }

  // The request only holds a span over `cdb`. That is enough for temporaries such as Move(...),
  // because Execute returns before they are destroyed.
  static Reply Send(Changer& c, pid_t initiator, const Bytes& cdb, std::uint8_t lun = 0,
                    bool autosense = false) {
    Changer::Request r;
    r.initiator = initiator;
    r.lun = lun;
    r.cdb = cdb;
    r.data_in_capacity = 4096;
    r.autosense = autosense;
    return c.Execute(r);
  }

  // The sense REQUEST SENSE hands `initiator`.
  static scsi::SenseCode SenseOf(Changer& c, pid_t initiator) {
    Reply r = Send(c, initiator, kRequestSense);
    EXPECT_EQ(r.status, scsi::kGood);
    return scsi::SenseCodeOf(r.data);
  }

  // Works without autosense too: Execute returns the sense in the reply in both cases, and the
  // flag only decides whether a copy is kept.
  static scsi::SenseCode Failure(const Reply& r) {
    EXPECT_EQ(r.status, scsi::kCheckCondition);
    return scsi::SenseCodeOf(r.sense);
  }

  // A fixture member, so it outlives the Changer each test body creates.
  tessera::testing::ScopedMachineRoot root_;
};

TEST_F(ChangerTest, SenseBelongsToItsInitiatorUntilItsNextCommand) {
  auto c = Make();
  EXPECT_EQ(Failure(Send(*c, 100, Move(0x22, 0x01))), scsi::kSenseSourceEmpty);
  EXPECT_EQ(SenseOf(*c, 200), scsi::SenseCode{});
  EXPECT_EQ(SenseOf(*c, 100), scsi::kSenseSourceEmpty);
  EXPECT_EQ(SenseOf(*c, 100), scsi::SenseCode{}) << "REQUEST SENSE hands the sense out once";

  // 0x08 has no entry in the command table.
  EXPECT_EQ(Failure(Send(*c, 100, {0x08, 0, 0, 0, 0, 0})), scsi::kSenseInvalidOpcode);
  EXPECT_EQ(Send(*c, 100, kTestUnitReady).status, scsi::kGood);
  EXPECT_EQ(SenseOf(*c, 100), scsi::SenseCode{}) << "the next command ends the sense";

  EXPECT_EQ(Failure(Send(*c, 100, Move(0x22, 0x01), 0, true)), scsi::kSenseSourceEmpty);
  EXPECT_EQ(SenseOf(*c, 100), scsi::SenseCode{}) << "autosense took it";
}

TEST_F(ChangerTest, UnitAttentionOncePerInitiatorAfterStartAndInitialize) {
  auto c = Make("fault unit_attention\n");
  // The INQUIRY must leave the attention unseen, which the next command proves by still failing
  // with it.
  EXPECT_EQ(Send(*c, 1, kInquiry).status, scsi::kGood) << "INQUIRY never reports it";
  EXPECT_EQ(Failure(Send(*c, 1, kTestUnitReady)), scsi::kSensePowerOnReset);
  EXPECT_EQ(Send(*c, 1, kTestUnitReady).status, scsi::kGood);
  // Initiator 2 has sent nothing before, so this sense comes from the attention itself and not
  // from a failed command. Reading it marks it seen, and the following command succeeds.
  EXPECT_EQ(SenseOf(*c, 2), scsi::kSensePowerOnReset) << "REQUEST SENSE reports it";
  EXPECT_EQ(Send(*c, 2, kTestUnitReady).status, scsi::kGood);

  // Raises the generation from 1 to 2 and marks initiator 1 as having seen 2.
  EXPECT_EQ(Send(*c, 1, kInitialize).status, scsi::kGood);
  EXPECT_EQ(Send(*c, 1, kTestUnitReady).status, scsi::kGood) << "not for the one that asked";
  EXPECT_EQ(Failure(Send(*c, 2, kTestUnitReady)), scsi::kSenseMediumMayHaveChanged);
  EXPECT_EQ(Send(*c, 2, kTestUnitReady).status, scsi::kGood);
  // Initiator 3 is at 0 and has missed both attentions, yet gets only the later one.
  EXPECT_EQ(Failure(Send(*c, 3, kTestUnitReady)), scsi::kSenseMediumMayHaveChanged);
}

TEST_F(ChangerTest, NotReadyWhileBecomingReady) {
  auto c = Make("fault becoming_ready 100000\n");
  EXPECT_EQ(Send(*c, 1, kInquiry).status, scsi::kGood);
  EXPECT_EQ(Failure(Send(*c, 1, kTestUnitReady)), scsi::kSenseBecomingReady);
  // Initiator 1 gets the sense kept from its failed command. Initiator 2 has none kept, so its
  // answer comes from the readiness check.
  EXPECT_EQ(SenseOf(*c, 1), scsi::kSenseBecomingReady);
  EXPECT_EQ(SenseOf(*c, 2), scsi::kSenseBecomingReady) << "REQUEST SENSE reports the state";
  // Polls because the configured time goes through ScaledWait and the real delay is not known
  // here.
  while (Send(*c, 1, kTestUnitReady).status != scsi::kGood) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Send(*c, 1, Move(0x20, 0x01)).status, scsi::kGood);
}

TEST_F(ChangerTest, MoveIsOnDiskWhenItReportsGood) {
  auto c = Make();
  ASSERT_EQ(Send(*c, 1, Move(0x20, 0x01)).status, scsi::kGood);
  SavedState on_disk;
  std::string error;
  ASSERT_EQ(LoadState(StateFilePath("CHG-1"), c->description(), &on_disk, &error),
            LoadResult::kLoaded)
      << error;
  // Compares the file with memory, as the new state must reach both before GOOD is returned.
  EXPECT_EQ(on_disk.positions, c->PositionsNow());
  EXPECT_EQ(on_disk.positions.at(0x01).volume_tag, "A1");
  EXPECT_EQ(on_disk.moves, 1u);
}

TEST_F(ChangerTest, InjectedMoveFailureMovesNothing) {
  // Move 2 names no sense and gets the default, a load or eject failure; move 3 names 0x15 0x01,
  // mechanical positioning. Failed moves use up their numbers, so the same request sent a third
  // time is move 4 and succeeds.
  auto c = Make("fault fail_move 2\nfault fail_move 3 0x15 0x01\n");
  ASSERT_EQ(Send(*c, 1, Move(0x20, 0x01)).status, scsi::kGood);
  Positions before = c->PositionsNow();
  EXPECT_EQ(Failure(Send(*c, 1, Move(0x21, 0x02))), scsi::kSenseLoadEjectFailed);
  EXPECT_EQ(Failure(Send(*c, 1, Move(0x21, 0x02))), scsi::kSenseMechanicalPositioning);
  EXPECT_EQ(c->PositionsNow(), before);
  SavedState on_disk;
  std::string error;
  ASSERT_EQ(LoadState(StateFilePath("CHG-1"), c->description(), &on_disk, &error),
            LoadResult::kLoaded);
  EXPECT_EQ(on_disk.positions, before);
  EXPECT_EQ(Send(*c, 1, Move(0x21, 0x02)).status, scsi::kGood) << "the fourth move works";
}

TEST_F(ChangerTest, SlowMoveDoesNotHoldUpOtherCommands) {
  auto c = Make("fault slow_move 1 1000000\n");
  std::atomic<bool> move_done{false};
  Reply move;
  std::thread mover([&] {
    move = Send(*c, 1, Move(0x20, 0x01));
    move_done = true;
  });
  // Gives the mover thread time to enter its wait with the mechanism held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // READ ELEMENT STATUS for four elements from 0x20. Bytes 7 to 9 give an allocation length of
  // 0x001000, or 4096, exactly the capacity Send offers; a larger one would be refused.
  const Bytes status = {0xB8, 0x02, 0, 0x20, 0, 4, 0, 0, 0x10, 0, 0, 0};
  EXPECT_EQ(Send(*c, 2, kInquiry).status, scsi::kGood);
  EXPECT_EQ(Send(*c, 2, status).status, scsi::kGood);
  EXPECT_EQ(Send(*c, 2, kTestUnitReady).status, scsi::kGood);
  // Has to be checked before Stop, which lets the move finish.
  EXPECT_FALSE(move_done) << "other commands waited for the picker";
  // A stop ends the wait; the interrupted move changes nothing.
  c->Stop();
  // `move` is written by the other thread and may be read only after the join.
  mover.join();
  EXPECT_EQ(move.status, scsi::kCheckCondition);
  EXPECT_EQ(c->PositionsNow().count(0x20), 1u);
}

TEST_F(ChangerTest, OtherLogicalUnitIsNotThere) {
  auto c = Make();
  Reply inquiry = Send(*c, 1, kInquiry, 1);
  ASSERT_EQ(inquiry.status, scsi::kGood);
  // Peripheral qualifier 3 with device type 0x1F: no unit can be reached at this LUN.
  EXPECT_EQ(inquiry.data[0], 0x7F);
  EXPECT_EQ(Failure(Send(*c, 1, kTestUnitReady, 1)), scsi::kSenseLunNotSupported);
}

}  // namespace
}  // namespace tessera::changer_sim
