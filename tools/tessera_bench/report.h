// The benchmark's tables and the verdicts on its targets.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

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

// `round_trip`: AdapterRoundTrip's figures.
void PrintLatencyTable(std::ostream& out, std::span<const LatencyRow> rows,
                       const Figures& round_trip);
void PrintScalingTable(std::ostream& out, const std::string& workload,
                       std::span<const ScalingColumn> columns);
// Prints one line per target; returns whether every target was met.
bool PrintTargets(std::ostream& out, std::span<const LatencyRow> rows,
                  std::span<const ScalingColumn> columns);

}  // namespace tessera::bench
