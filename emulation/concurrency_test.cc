// What the locks guarantee, seen from the simulated library's command log:
// the physical library serves one command at a time, each failed command
// together with its sense fetch; a virtual library's MOVE MEDIUM excludes
// its other element commands, in this process and in others, except while
// it waits for the shared cleaning cartridge, and its moves run in the
// order they came.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "emulation/command_queue.h"
#include "emulation/emulator_state.h"
#include "emulation/testing/scsi_request.h"
#include "emulation/testing/simulated_split_library.h"
#include "platform/sync.h"
#include "testing/subprocess.h"

namespace tessera::emulation {
namespace {

using changer_sim::testing::LoggedCommand;
using testing::MoveMediumCdb;
using testing::ReadElementStatusCdb;
using testing::Request;
using testing::ScsiAnswer;
using testing::Send;

constexpr std::uint8_t kA = 0;
constexpr std::uint8_t kB = 1;
const std::vector<std::uint8_t> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kInquiry = {0x12, 0, 0, 0, 36, 0};
const std::vector<std::uint8_t> kBadInquiryPage = {0x12, 1, 0x55, 0, 36, 0};
const std::vector<std::uint8_t> kBadLogPage = {0x4D, 0, 0x51, 0, 0, 0, 0, 0, 64, 0};
const std::vector<std::uint8_t> kModeSense = {0x1A, 0x08, 0x1D, 0, 255, 0};

bool Overlap(const LoggedCommand& x, const LoggedCommand& y) {
  return x.start <= y.end && y.start <= x.end;
}

TEST(Concurrency, CommandsAndTheirSenseReachTheLibraryOneAtATime) {
  testing::SimulatedSplitLibrary library;
  ASSERT_TRUE(library.Start()) << library.Output();

  // Each request with the sense it must come back with (key, ASC): the
  // failing moves fail at the library, so their sense is the library's;
  // and the lines it leaves in the library's log at least (TEST UNIT READY
  // and INQUIRY are mostly answered from what the emulation knows, the bad
  // pages are refused before the library).
  struct Job {
    std::uint8_t target;
    std::vector<std::uint8_t> cdb;
    std::uint32_t data_in;
    std::uint8_t key;
    std::uint8_t asc;
    unsigned lines;
  };
  const std::vector<Job> jobs = {
      {kA, kTestUnitReady, 0, 0, 0, 0},
      {kB, kInquiry, 36, 0, 0, 0},
      {kA, ReadElementStatusCdb(2, 0x20, 6, 4096), 4096, 0, 0, 1},
      {kB, kModeSense, 255, 0, 0, 1},
      {kA, MoveMediumCdb(0, 0x24, 0x10), 0, 5, 0x3B, 2},  // A's empty slot
      {kB, MoveMediumCdb(0, 0x28, 0x11), 0, 5, 0x3B, 2},  // B's empty slot
      {kA, kBadInquiryPage, 36, 5, 0x24, 0},
      {kB, ReadElementStatusCdb(4, 0x03, 2, 4096), 4096, 0, 0, 1},
      {kB, kBadInquiryPage, 36, 5, 0x24, 0},
      {kA, kBadLogPage, 64, 5, 0x24, 0},
  };
  std::atomic<int> wrong{0};
  std::atomic<unsigned> lines{0};
  // More moves of one library at once than its queue holds: BUSY, sent nowhere.
  std::atomic<unsigned> busy{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 40; ++i) {
        const Job& job = jobs[(t + i) % jobs.size()];
        const ScsiAnswer answer = Send(Request(job.cdb, job.data_in, job.target));
        if (job.cdb[0] == 0xA5 && answer.scsi_status == kStatusBusy) {
          ++busy;
          continue;
        }
        const bool ok =
            job.key == 0 ? answer.status == 0 : answer.key() == job.key && answer.asc() == job.asc;
        if (!ok) ++wrong;
        lines += job.lines;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "answers with another command's outcome";

  // At least the lines of the commands that reached the library.
  const auto log = library.Log();
  ASSERT_GE(log.size(), lines.load());
  for (std::size_t i = 0; i < log.size(); ++i) {
    const bool failed = log[i].op != 0x03 && log[i].status == 2;
    if (failed) {
      ASSERT_LT(i + 1, log.size());
      EXPECT_EQ(log[i + 1].op, 0x03) << "line " << i << ": the sense fetch comes next";
    }
    if (log[i].op == 0x03) {
      EXPECT_TRUE(i > 0 && log[i - 1].status == 2) << "line " << i << ": sense of a good command";
    }
    if (i > 0) {
      EXPECT_FALSE(Overlap(log[i - 1], log[i])) << "lines " << i - 1 << " and " << i;
    }
  }
}

// While A's load of the cleaning cartridge waits for B to put it back, A's
// questions are answered, and its later moves wait behind the load in the
// order they came; one more than its queue holds is answered BUSY at once.
TEST(Concurrency, WaitingLoadLeavesQuestionsAnsweredAndLaterMovesInOrder) {
  testing::SimulatedSplitLibrary library;
  ASSERT_TRUE(library.Start()) << library.Output();
  ASSERT_EQ(Send(Request(MoveMediumCdb(0, 0x29, 0x03), 0, kB)).status, 0u);
  const CommandQueue& a_queue =
      ChgemuState().RunTime[testing::VirtualLibraryIndex(library.options().physical, 0)]->Commands;
  auto queued = [&](std::size_t n) {
    while (a_queue.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  auto a_load = std::async(std::launch::async,
                           [] { return Send(Request(MoveMediumCdb(0, 0x25, 0x01), 0, kA)); });
  queued(1);
  ASSERT_EQ(a_load.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "A's load did not wait for the cleaning cartridge";
  EXPECT_EQ(Send(Request(kTestUnitReady, 0, kA)).status, 0u);
  EXPECT_EQ(Send(Request(ReadElementStatusCdb(2, 0x20, 6, 4096), 4096, kA)).status, 0u);
  EXPECT_EQ(Send(Request(kInquiry, 36, kA)).status, 0u);
  EXPECT_EQ(Send(Request(kModeSense, 255, kA)).status, 0u);
  std::vector<std::future<ScsiAnswer>> later;
  for (const std::uint16_t slot : {0x20, 0x21}) {
    later.push_back(std::async(std::launch::async, [slot] {
      return Send(Request(MoveMediumCdb(0, slot, static_cast<std::uint16_t>(0x10 + slot - 0x20)),
                          0, kA));
    }));
    queued(later.size() + 1);
  }
  const ScsiAnswer beyond = Send(Request(MoveMediumCdb(0, 0x22, 0x02), 0, kA));
  EXPECT_EQ(beyond.scsi_status, kStatusBusy);
  EXPECT_EQ(a_load.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (auto& f : later) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  ASSERT_EQ(Send(Request(MoveMediumCdb(0, 0x03, 0x29), 0, kB)).status, 0u);
  EXPECT_EQ(a_load.get().status, 0u);
  for (auto& f : later) EXPECT_EQ(f.get().status, 0u);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> a_moves;
  for (const auto& c : library.Commands()) {
    if (c.op == 0xA5 && testing::Be16(c.cdb, 6) != 0x02 && testing::Be16(c.cdb, 6) != 0x29) {
      a_moves.push_back({testing::Be16(c.cdb, 4), testing::Be16(c.cdb, 6)});
    }
  }
  EXPECT_EQ(a_moves, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{
                         {0x29, 0x01}, {0x20, 0x10}, {0x21, 0x11}}));
}

// The named mutex is the machine's: a MOVE MEDIUM of A in another process
// keeps this process's commands for A back, not those for B.
TEST(Concurrency, NamedMutexExcludesASecondProcess) {
  testing::SimulatedSplitOptions options;
  options.simulator_args = {"--fault", "slow_move 1 100000"};  // 1 s at the test scale
  testing::SimulatedSplitLibrary library(options);
  ASSERT_TRUE(library.Start()) << library.Output();
  const Absl& p = library.options().physical.absl;

  tessera::testing::Subprocess other({EMULATION_REQUEST_CLIENT, std::to_string(p.Board),
                                      std::to_string(p.Bus), std::to_string(p.ScsiId),
                                      std::to_string(p.Lun), "0", "a50000000020001000000000"});
  platform::NamedMutex probe("00ABC123-TESSERA_UID_0");
  while (probe.Wait(0) == WAIT_OBJECT_0) {
    probe.Release();
    ASSERT_TRUE(other.running()) << "the other process ended before its move";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Element commands, which take the named mutex (TEST UNIT READY no
  // longer does): B's drives, A's slots, told apart by element type.
  EXPECT_EQ(Send(Request(ReadElementStatusCdb(4, 0x03, 2, 4096), 4096, kB)).status, 0u);
  EXPECT_EQ(Send(Request(ReadElementStatusCdb(2, 0x20, 6, 4096), 4096, kA)).status, 0u);
  EXPECT_EQ(other.WaitExitCode(), 0);

  const auto commands = library.Commands();
  const LoggedCommand* move = nullptr;
  std::vector<const LoggedCommand*> b_reads;
  std::vector<const LoggedCommand*> a_reads;
  for (const auto& c : commands) {
    if (c.op == 0xA5) move = &c;
    if (c.op == 0xB8 && (c.cdb[1] & 0x0F) == 4) b_reads.push_back(&c);
    if (c.op == 0xB8 && (c.cdb[1] & 0x0F) == 2) a_reads.push_back(&c);
  }
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->pid, other.pid());
  ASSERT_FALSE(b_reads.empty());
  ASSERT_FALSE(a_reads.empty());
  for (const LoggedCommand* c : b_reads) {
    EXPECT_LT(c->start, move->end) << "B's command ran during A's move";
  }
  for (const LoggedCommand* c : a_reads) {
    EXPECT_GT(c->start, move->end) << "A's command waited for A's move";
  }
}

}  // namespace
}  // namespace tessera::emulation
