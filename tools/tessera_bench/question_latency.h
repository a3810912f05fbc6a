// How long a virtual library's questions take while a sibling on the same
// physical library moves: B's TEST UNIT READY and INQUIRY through the
// request entry, idle and while A sends MOVE MEDIUM after MOVE MEDIUM
// (against a library whose moves take their time). The questions are
// answered from what the emulation knows, so the two medians should be
// alike; a question queued behind A's move would take a whole move.
//
// Not thread-safe; the main thread runs it (it starts A's sender itself).
#pragma once

#include <atomic>
#include <ostream>
#include <vector>

#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/command_paths.h"
#include "tools/tessera_bench/measurement.h"

namespace tessera::bench {

struct QuestionRow {
  Command command = Command::kTestUnitReady;
  Figures idle;
  Figures during_moves;
  std::uint64_t moves = 0;         // A's moves that ended with GOOD meanwhile
  std::uint64_t failed_moves = 0;
};

struct QuestionLatency {
  std::vector<QuestionRow> rows;
  double move_median_us = 0;  // A's moves through the entry, alone
};

// On `machine`'s first physical library with two virtual libraries: A the
// first of them, B the second. `moves` says where each virtual library's
// cartridge is, by SCSI id (shared with the benchmark's other paths). Empty
// when the layout has no such library or `stop` came first.
QuestionLatency MeasureQuestionLatency(const BenchMachine& machine, std::vector<MoveState>& moves,
                                       const RunTimes& times, const std::atomic<bool>& stop,
                                       std::ostream& progress);

// The table: per question, B's median and 99th percentile idle and while A
// moves, and how many moves of A ran meanwhile.
void PrintQuestionLatency(std::ostream& out, const std::string& library,
                          const QuestionLatency& figures);

// Commands that failed in it.
std::uint64_t QuestionLatencyErrors(const QuestionLatency& figures);

}  // namespace tessera::bench
