// Every operation of the raw library against a running simulated library:
// one table of named cases, each a call with the result it must give, the
// sense RawGetSense must then hand out, and what its data must hold.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "outside/changer_sim/sim_process.h"
#include "raw_scsi/cdbxfer.h"
#include "raw_scsi/scsi_codes.h"
#include "testing/machine_root.h"

namespace tessera::cdbxfer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using changer_sim::testing::ExampleDescription;
using changer_sim::testing::LoggedCommand;
using changer_sim::testing::ReadCommandLog;
using changer_sim::testing::SimulatedLibrary;

// 0x102, compared in full: a plain 2 means the device itself answered CHECK CONDITION, while the
// extra 0x100 means that no device processed the command.
constexpr std::uint32_t kNotDelivered = 0x100 | 2;

// The 4-drive library: picker 0x0000, drives 0x0001-0x0004, mail slots
// 0x0010-0x0011, slots 0x0020-0x0033 with 0x0020-0x002F full and the
// cleaning cartridge in 0x0033.
std::string Library() {
  // Both delays are set to 0 so that moves and initialisation do not slow the tests. The counts 17
  // and 24 are the exact lengths of the searched strings; if the description's wording changes,
  // find returns npos and replace throws std::out_of_range.
  std::string text = ExampleDescription("library-4x20.library");
  text.replace(text.find("move_time_ms 2000"), 17, "move_time_ms 0");
  text.replace(text.find("initialize_time_ms 15000"), 24, "initialize_time_ms 0");
  return text;
}

// Holds references into the running test body, so a case must use it during the call and not keep
// it.
struct Call {
  const Absl& a;
  Bytes& data;
};

// One table row. An empty `check` means that the data is not looked at, and a default `sense`
// means that none is expected.
struct Case {
  const char* name;
  std::function<std::uint32_t(Call)> call;
  std::uint32_t result;
  scsi::SenseCode sense;
  std::function<void(const Bytes&)> check;
};

// Test names say which case failed; the bytes of the case would not.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Expects result 0 and no sense; `check` may be left out for commands without data.
Case Good(const char* name, std::function<std::uint32_t(Call)> call,
          std::function<void(const Bytes&)> check = nullptr) {
  return Case{name, std::move(call), 0, {}, std::move(check)};
}

// `result` is 2 when the simulator rejects the command and kNotDelivered when the library refuses
// it before sending. Some cases of both kinds carry the same sense code, so the result is what
// tells them apart.
Case Fails(const char* name, std::function<std::uint32_t(Call)> call, std::uint32_t result,
           scsi::SenseCode sense) {
  return Case{name, std::move(call), result, sense, nullptr};
}

// Takes `n` bytes from offset `at`, padding blanks included. The range is not checked, so `at + n`
// must stay within `d`.
std::string Text(const Bytes& d, std::size_t at, std::size_t n) {
  return std::string(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
}

// The root is a fixture member, so it exists before the test body starts its simulator and
// outlives it.
class RawOperationTest : public ::testing::TestWithParam<Case> {
 protected:
  tessera::testing::ScopedMachineRoot root_;
};

// Each case gets a newly started library, so a move or a pending sense from one case cannot reach
// another. The order is call, sense, then data, because a further command on the device would
// replace the sense.
TEST_P(RawOperationTest, GivesResultSenseAndData) {
  SimulatedLibrary lib(Library());
  ASSERT_TRUE(lib.Start()) << lib.Output();
  const Absl a = lib.absl();
  // The 0xEE filler lets checks recognise bytes that the operation did not write. Cases may ask
  // for at most these 512 bytes.
  Bytes data(512, 0xEE);
  std::uint32_t result = GetParam().call(Call{a, data});
  EXPECT_EQ(result, GetParam().result);

  std::uint8_t sense[kRawSenseLength];
  // Filled with a nonzero value so that the all-zero comparison after a success proves RawGetSense
  // wrote all 32 bytes.
  std::fill(std::begin(sense), std::end(sense), 0xEE);
  EXPECT_EQ(RawGetSense(a.board, a.bus, a.id, a.lun, sense), 0u);
  EXPECT_EQ(scsi::SenseCodeOf(sense), GetParam().sense);
  if (GetParam().result == 0) {
    EXPECT_EQ(Bytes(sense, sense + kRawSenseLength), Bytes(kRawSenseLength, 0))
        << "no sense after success";
  }
  if (GetParam().check) GetParam().check(data);
}

// MODE SENSE data of the element address page, read through the library.
Bytes CurrentModeData(const Absl& a) {
  // 32 bytes are a 4-byte mode header, an 8-byte block descriptor and the 20-byte element address
  // page.
  Bytes d(32);
  EXPECT_EQ(RawModeSense(a.board, a.bus, a.id, a.lun, d.data(), 32, 0, 0x1D), 0u);
  // The mode data length is reserved in MODE SELECT, so it is cleared before the same bytes are
  // sent back.
  d[0] = 0;
  return d;
}

// Element address page: picker 0 (1), slots 0x20 (20), mail 0x10 (2),
// drives 0x01 (4).
const Bytes kElementPage = {0x1D, 18, 0, 0, 0, 1, 0, 0x20, 0, 20, 0, 0x10, 0, 2, 0, 1, 0, 4, 0, 0};

// `at` is where the page starts: 12 behind a block descriptor (d[3] is 8), or 4 when descriptors
// are disabled (d[3] is 0).
void PageAt(const Bytes& d, std::size_t at) {
  EXPECT_EQ(d[3], at - 4) << "block descriptor length";
  EXPECT_EQ(Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + 20)),
            kElementPage);
}

const std::vector<Case> kCases = {
    Good("TestUnitReady",
         [](Call c) { return RawTestUnitReady(c.a.board, c.a.bus, c.a.id, c.a.lun); }),
    Good("InitElementStatus",
         [](Call c) { return RawInitElementStatus(c.a.board, c.a.bus, c.a.id, c.a.lun); }),
    Good(
        "Inquiry",
        [](Call c) { return RawInquiry(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 36); },
        [](const Bytes& d) {
          // Peripheral device type 8 is a medium changer.
          EXPECT_EQ(d[0], 0x08);
          // 28 bytes are vendor (8), product (16) and revision (4), each padded with blanks to its
          // width.
          EXPECT_EQ(Text(d, 8, 28), "SIMLIB  LIBRARY 4X20    2.05");
          EXPECT_EQ(d[36], 0xEE) << "nothing written beyond the length";
        }),
    Good(
        "InquiryShortLength",
        [](Call c) { return RawInquiry(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 5); },
        [](const Bytes& d) { EXPECT_EQ(d[5], 0xEE); }),
    Good(
        "CompaqInquiry",
        [](Call c) {
          return RawCompaqInquiry(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 255);
        },
        [](const Bytes& d) {
          EXPECT_EQ(d[1], 0xCC);
          // The same revision that standard INQUIRY data carries in bytes 32 to 35.
          EXPECT_EQ(Text(d, 12, 4), "2.05");
        }),
    Good(
        "InquiryPageSerialNumber",
        [](Call c) {
          return RawInquiryPage(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 255, 0x80);
        },
        [](const Bytes& d) {
          EXPECT_EQ(d[1], 0x80);
          // The page length counts the serial number alone, without the 4-byte page header.
          EXPECT_EQ(d[3], 13);
          EXPECT_EQ(Text(d, 4, 13), "LIB420-004711");
        }),
    Fails(
        "InquiryPageUnknown",
        [](Call c) {
          // The page code fits its field, so the command is sent and the simulator rejects it: the
          // result is 2, not kNotDelivered.
          return RawInquiryPage(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 255, 0x81);
        },
        2, scsi::kSenseInvalidFieldInCdb),
    Good(
        "ModeSense",
        [](Call c) {
          return RawModeSense(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 255, 0, 0x1D);
        },
        [](const Bytes& d) { PageAt(d, 12); }),
    Good(
        "ModeSenseDbd",
        [](Call c) {
          return RawModeSenseDbd(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 255, 8, 0,
                                 0x1D);
        },
        [](const Bytes& d) { PageAt(d, 4); }),
    Fails(
        "ModeSenseSavedValues",
        [](Call c) {
          // Page control is passed already in place in the top two bits: 0xC0 asks for saved
          // values.
          return RawModeSense(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 255, 0xC0, 0x1D);
        },
        2, scsi::kSenseSavingNotSupported),
    Good("ModeSelectCurrentValues",
         [](Call c) {
           // Reads the page and sends it back unaltered; the ModeSelectChangedValue case shows
           // that a differing value is rejected.
           Bytes current = CurrentModeData(c.a);
           return RawModeSelect(c.a.board, c.a.bus, c.a.id, c.a.lun, current.data(), 32);
         }),
    Fails(
        "ModeSelectChangedValue",
        [](Call c) {
          Bytes changed = CurrentModeData(c.a);
          // The page starts at 12 and its byte 9 is the low byte of the slot count, 20 in
          // kElementPage.
          changed[12 + 9] = 21;  // one more slot
          return RawModeSelect(c.a.board, c.a.bus, c.a.id, c.a.lun, changed.data(), 32);
        },
        2, scsi::kSenseInvalidFieldInParameters),
    Good(
        "LogSense",
        [](Call c) {
          // Makes the one move that the check then finds in the counter. A new library per case
          // keeps the count at exactly 1.
          EXPECT_EQ(RawMoveMedium(c.a.board, c.a.bus, c.a.id, c.a.lun, 0, 0x20, 0x01), 0u);
          return RawLogSense(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 256, 0x40, 0x30);
        },
        [](const Bytes& d) {
          EXPECT_EQ(d[0], 0x30);
          // The value follows a 4-byte page header and a 4-byte parameter header, hence offset 8.
          EXPECT_EQ(scsi::Be32(&d[8]), 1u) << "one move";
        }),
    Good(
        "CompaqReadBuffer",
        [](Call c) {
          // The check finds the same serial number here that INQUIRY page 0x80 returns.
          return RawCompaqReadBuffer(c.a.board, c.a.bus, c.a.id, c.a.lun, 0, c.data.data(), 64);
        },
        [](const Bytes& d) { EXPECT_EQ(Text(d, 28, 13), "LIB420-004711"); }),
    Fails(
        "CompaqReadBufferUnknownCode",
        [](Call c) {
          return RawCompaqReadBuffer(c.a.board, c.a.bus, c.a.id, c.a.lun, 7, c.data.data(), 64);
        },
        2, scsi::kSenseInvalidFieldInCdb),
    Good(
        "ReadElementStatus",
        [](Call c) {
          // 0x12 is VOLTAG (0x10) with element type 2, storage. Five elements from 0x2F reach
          // 0x33, the last slot, so the report spans a full slot, empty ones and the cleaning
          // cartridge.
          return RawReadElementStatus(c.a.board, c.a.bus, c.a.id, c.a.lun, 0x12, 0x2F, 5,
                                      c.data.data(), 512);
        },
        [](const Bytes& d) {
          EXPECT_EQ(scsi::Be16(&d[0]), 0x2F);
          EXPECT_EQ(scsi::Be16(&d[2]), 5);
          // 16 skips the 8-byte report header and the 8-byte page header; the volume tag starts 12
          // bytes into a descriptor. Slot 0x2F is the sixteenth from 0x20, hence label 0016.
          EXPECT_EQ(Text(d, 16 + 12, 8), "LB0016L5");
          // With volume tags a descriptor takes 48 bytes, so this is byte 2 of the second one,
          // whose bit 0 is the full flag.
          EXPECT_EQ(d[16 + 48 + 2] & 1, 0) << "0x0030 is empty";
        }),
    Good(
        "ReadElementStatusAllocationLength",
        [](Call c) {
          return RawReadElementStatus(c.a.board, c.a.bus, c.a.id, c.a.lun, 0x02, 0x20, 20,
                                      c.data.data(), 8);
        },
        [](const Bytes& d) {
          // Without volume tags a descriptor is 12 bytes, so the count is 8 + 240 = 248 although 8
          // bytes were asked for. A caller can size its next buffer from this.
          EXPECT_EQ(scsi::Be24(&d[5]), 8u + 20 * 12) << "the whole report's size";
          EXPECT_EQ(d[8], 0xEE);
        }),
    Fails(
        "ReadElementStatusBeyondLastElement",
        [](Call c) {
          // Slots end at 0x33, so no storage element lies at or above 0x40.
          return RawReadElementStatus(c.a.board, c.a.bus, c.a.id, c.a.lun, 0x02, 0x40, 1,
                                      c.data.data(), 512);
        },
        2, scsi::kSenseInvalidElementAddress),
    Good(
        "MoveMedium",
        [](Call c) {
          // Loads drive 0x02 first, then reads that drive: 0x14 is VOLTAG with element type 4,
          // data transfer.
          EXPECT_EQ(RawMoveMedium(c.a.board, c.a.bus, c.a.id, c.a.lun, 0, 0x20, 0x02), 0u);
          return RawReadElementStatus(c.a.board, c.a.bus, c.a.id, c.a.lun, 0x14, 0x02, 1,
                                      c.data.data(), 512);
        },
        [](const Bytes& d) {
          EXPECT_EQ(Text(d, 16 + 12, 8), "LB0001L5");
          // Bytes 10 and 11 of the descriptor hold the source element address.
          EXPECT_EQ(scsi::Be16(&d[16 + 10]), 0x20) << "loaded from slot 0x0020";
        }),
    Fails(
        "MoveMediumSourceEmpty",
        [](Call c) { return RawMoveMedium(c.a.board, c.a.bus, c.a.id, c.a.lun, 0, 0x30, 0x01); }, 2,
        scsi::kSenseSourceEmpty),
    Fails(
        "MoveMediumDestinationFull",
        [](Call c) { return RawMoveMedium(c.a.board, c.a.bus, c.a.id, c.a.lun, 0, 0x20, 0x33); }, 2,
        scsi::kSenseDestinationFull),
    Fails(
        "MoveMediumInvalidElement",
        [](Call c) { return RawMoveMedium(c.a.board, c.a.bus, c.a.id, c.a.lun, 0, 0x20, 0x99); }, 2,
        scsi::kSenseInvalidElementAddress),
    Good(
        "Identify",
        [](Call c) {
          std::fill(c.data.begin(), c.data.begin() + 40, 0);
          return RawIdentify(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 40);
        },
        [](const Bytes& d) { EXPECT_EQ(Text(d, 8, 28), "SIMLIB  LIBRARY 4X20    2.05"); }),
    Good(
        "DeviceModeSense",
        [](Call c) {
          return RawDeviceModeSense(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 40, 0,
                                    0x1D);
        },
        [](const Bytes& d) { PageAt(d, 12); }),
    Good(
        "DeviceModeSenseDisableBlockDescriptors",
        [](Call c) {
          // Byte 1 set to 8 disables block descriptors, which moves the page from offset 12 to 4.
          return RawDeviceModeSense(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 40, 8,
                                    0x1D);
        },
        [](const Bytes& d) { PageAt(d, 4); }),
    Good(
        "DeviceModeSenseDbd",
        [](Call c) {
          return RawDeviceModeSenseDbd(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 40, 8, 8,
                                       0x1D);
        },
        [](const Bytes& d) { PageAt(d, 4); }),
    Fails(
        "ModeSelectTooLongForItsCdb",
        [](Call c) {
          // 300 does not fit the one-byte length of the 6-byte command, so nothing is sent and the
          // sense comes from the library. The next case works alike: cut to 16 bits, 0x10020 would
          // be slot 0x0020 and the move would succeed.
          return RawModeSelect(c.a.board, c.a.bus, c.a.id, c.a.lun, c.data.data(), 300);
        },
        kNotDelivered, scsi::kSenseInvalidFieldInCdb),
    Fails(
        "ElementAddressTooLarge",
        [](Call c) { return RawMoveMedium(c.a.board, c.a.bus, c.a.id, c.a.lun, 0, 0x10020, 0x01); },
        kNotDelivered, scsi::kSenseInvalidFieldInCdb),
};

// The case name becomes part of the test name, so names in the table must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, RawOperationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class RawLibraryTest : public ::testing::Test {
 protected:
  tessera::testing::ScopedMachineRoot root_;
};

TEST_F(RawLibraryTest, SenseIsFetchedWithRequestSenseRightAfterTheFailedCommand) {
  SimulatedLibrary lib(Library());
  ASSERT_TRUE(lib.Start()) << lib.Output();
  const Absl a = lib.absl();
  // Slot 0x30 is empty in this library, which makes the move fail at the simulator.
  ASSERT_EQ(RawMoveMedium(a.board, a.bus, a.id, a.lun, 0, 0x30, 0x01), 2u);
  std::uint8_t sense[kRawSenseLength] = {};
  ASSERT_EQ(RawGetSense(a.board, a.bus, a.id, a.lun, sense), 0u);
  EXPECT_EQ(scsi::SenseCodeOf(sense), scsi::kSenseSourceEmpty);
  EXPECT_EQ(RawGetSense(a.board, a.bus, a.id, a.lun, sense), 0u);
  EXPECT_EQ(scsi::SenseCodeOf(sense), scsi::SenseCode{}) << "handed out once";

  std::vector<LoggedCommand> log = ReadCommandLog(lib.command_log());
  // One move and one REQUEST SENSE: the first fetch clears the device's record, so the second
  // returns zeros without sending anything.
  ASSERT_EQ(log.size(), 2u) << "a second fetch does not ask the library again";
  EXPECT_EQ(log[0].op, scsi::kMoveMedium);
  EXPECT_EQ(log[0].sense, scsi::kSenseSourceEmpty);
  EXPECT_EQ(log[1].op, scsi::kRequestSense);
  EXPECT_EQ(log[1].pid, getpid()) << "the process is the initiator";
}

// Callers that hold one lock around a command and its sense fetch get that
// command's sense, however many threads share the device.
TEST_F(RawLibraryTest, SenseFetchedUnderTheCallersLockIsThatCommandsSense) {
  SimulatedLibrary lib(Library());
  ASSERT_TRUE(lib.Start()) << lib.Output();
  const Absl a = lib.absl();
  // Plays the caller's own lock. The library's per-device lock covers single calls, so without
  // this one another thread's command could replace the sense between a failure and its fetch.
  std::mutex lock;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        std::lock_guard<std::mutex> hold(lock);
        std::uint8_t data[64];
        std::uint8_t sense[kRawSenseLength];
        std::uint32_t r;
        scsi::SenseCode expected{};
        // Offsetting by the thread number mixes the three kinds across threads. Over 30 rounds
        // each thread runs each kind 10 times, so 20 of its commands fail.
        switch ((t + i) % 3) {
          case 0:
            r = RawInquiryPage(a.board, a.bus, a.id, a.lun, data, sizeof data, 0x55);
            expected = scsi::kSenseInvalidFieldInCdb;
            break;
          case 1:
            r = RawMoveMedium(a.board, a.bus, a.id, a.lun, 0, 0x30, 0x01);
            expected = scsi::kSenseSourceEmpty;
            break;
          default:
            r = RawTestUnitReady(a.board, a.bus, a.id, a.lun);
        }
        if (r != 0 && RawGetSense(a.board, a.bus, a.id, a.lun, sense) == 0 &&
            scsi::SenseCodeOf(sense) == expected) {
          continue;
        }
        // Reached by successes and by failures whose sense was missing or different. A success
        // counts as wrong just when a failure was expected.
        if (r != 0 || expected != scsi::SenseCode{}) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<LoggedCommand> log = ReadCommandLog(lib.command_log());
  // 180 commands plus 120 sense fetches make 300 entries; successful commands cause no REQUEST
  // SENSE.
  ASSERT_EQ(log.size(), 6u * 30 + 6u * 20) << "each failure with its REQUEST SENSE";
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].status == 2) {
      // A failure as the last entry would have no fetch after it; this also keeps log[i + 1] in
      // range.
      ASSERT_LT(i + 1, log.size());
      EXPECT_EQ(log[i + 1].op, scsi::kRequestSense) << "line " << i;
    }
  }
}

TEST_F(RawLibraryTest, UndeliveredCommandReadsHardwareError) {
  SimulatedLibrary lib(Library());
  ASSERT_TRUE(lib.Start()) << lib.Output();
  const Absl a = lib.absl();
  // A first success leaves the device with an open connection, so killing the simulator exercises
  // a broken connection and not merely a failed connect.
  ASSERT_EQ(RawTestUnitReady(a.board, a.bus, a.id, a.lun), 0u);
  lib.Kill();
  std::uint8_t sense[kRawSenseLength] = {};
  // The second address has no library started for it. Both ways of not reaching a device must look
  // the same to the caller.
  for (const Absl& target : {a, Absl{a.board + 5, 0, 0, 0}}) {
    SCOPED_TRACE(FormatAbsl(target));
    EXPECT_EQ(RawTestUnitReady(target.board, target.bus, target.id, target.lun), kNotDelivered);
    EXPECT_EQ(RawGetSense(target.board, target.bus, target.id, target.lun, sense), 0u);
    EXPECT_EQ(scsi::SenseCodeOf(sense), scsi::kSenseInternalTargetFailure);
  }
  // A restarted simulator is found again.
  ASSERT_TRUE(lib.Start()) << lib.Output();
  // Device drops back to the registry lookup once its old connection fails, so the same process
  // reaches the new simulator without any reset call.
  EXPECT_EQ(RawTestUnitReady(a.board, a.bus, a.id, a.lun), 0u);
}

TEST_F(RawLibraryTest, DevicesRunInParallelAndOneDeviceOneCommandAtATime) {
  // The added fault line makes a move take long enough to overlap the other calls, since Library()
  // sets the move time to 0.
  std::string slow = Library() + "fault slow_move 1 200000\n";
  SimulatedLibrary busy(slow);
  std::string other_text = ExampleDescription("autoloader.library");
  SimulatedLibrary other(other_text);
  ASSERT_TRUE(busy.Start()) << busy.Output();
  ASSERT_TRUE(other.Start()) << other.Output();
  const Absl a = busy.absl(), b = other.absl();

  // Atomic because the main thread reads it while the mover may be writing it.
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    EXPECT_EQ(RawMoveMedium(a.board, a.bus, a.id, a.lun, 0, 0x20, 0x01), 0u);
    moved = true;
  });
  // Another thread of this process asks the same device meanwhile.
  std::thread asker([&] {
    // Gives the mover time to get its command in first; the log order checked below relies on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(RawTestUnitReady(a.board, a.bus, a.id, a.lun), 0u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::uint8_t data[36];
  EXPECT_EQ(RawInquiry(b.board, b.bus, b.id, b.lun, data, sizeof data), 0u);
  // The inquiry came back while the move was still under way, so the two devices do not share a
  // lock.
  EXPECT_FALSE(moved) << "the other device waited for the slow move";
  // Both threads must finish before the log is read, as it has to hold their two commands.
  mover.join();
  asker.join();

  std::vector<LoggedCommand> log = ReadCommandLog(busy.command_log());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, scsi::kMoveMedium);
  EXPECT_EQ(log[1].op, scsi::kTestUnitReady);
  // The second command starts at the simulator no earlier than the first one ends, although it was
  // issued during the move.
  EXPECT_LE(log[0].end, log[1].start) << "calls for one device are serialised";
}

}  // namespace
}  // namespace tessera::cdbxfer
