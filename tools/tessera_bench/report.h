// The benchmark's tables and the verdicts on its targets.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tools/tessera_bench/command_counts.h"
#include "tools/tessera_bench/command_paths.h"
#include "tools/tessera_bench/measurement.h"

namespace tessera::bench {

// One command on the three paths, one sender.
struct LatencyRow {
  Command command;
  Figures entry;    // (a)
  Figures adapter;  // (b)
  Figures direct;   // (c)
};

// Throughput on the virtual adapter as senders are added, for one
// arrangement of the physical libraries and one tracing setting.
struct ScalingColumn {
  bool four_libraries = false;
  bool tracing = false;
  std::vector<Figures> by_senders;  // in the order of kSenderCounts
};

inline constexpr std::size_t kSenderCounts[] = {1, 2, 4, 8};

// Counters of one command on (b) and (c).
struct CountRow {
  Command command;
  CommandCounts adapter;  // (b)
  CommandCounts direct;   // (c)
};

// Throughput against a realistic library: one physical library, (b) with
// one and with 8 virtual libraries sending, and (c) with one sender.
struct RealisticThroughput {
  Figures one_adapter, eight_adapter, one_direct;
};

// A target and how it fared; `met` empty: not measured in this run.
struct Verdict {
  std::string what;
  std::string figure;
  std::string target;
  std::optional<bool> met;
};

// `round_trip`: AdapterRoundTrip's figures, or nothing (not measured).
// Without (a) figures (`with_entry` false) its lines are left out.
void PrintLatencyTable(std::ostream& out, const std::string& title,
                       std::span<const LatencyRow> rows, const Figures* round_trip,
                       bool with_entry = true);
// `syscalls_note`: why system calls were not counted, or empty.
void PrintCountTable(std::ostream& out, std::span<const CountRow> rows,
                     const std::string& syscalls_note);
void PrintRealisticThroughput(std::ostream& out, const std::string& workload,
                              const RealisticThroughput& t);
void PrintScalingTable(std::ostream& out, const std::string& workload,
                       std::span<const ScalingColumn> columns);
// The targets judged on the simulated library without latency (tracing
// off), and those judged against the realistic library. Empty spans leave
// the targets "not measured".
// `one_cpu`: TEST UNIT READY and INQUIRY with every process on one CPU.
std::vector<Verdict> FastTargets(std::span<const LatencyRow> rows,
                                 std::span<const LatencyRow> one_cpu,
                                 std::span<const CountRow> counts,
                                 std::span<const ScalingColumn> columns);
std::vector<Verdict> RealisticTargets(std::span<const LatencyRow> rows,
                                      const RealisticThroughput* throughput);
// Prints one line per target; returns whether every measured one was met.
bool PrintVerdicts(std::ostream& out, std::span<const Verdict> verdicts);

}  // namespace tessera::bench
