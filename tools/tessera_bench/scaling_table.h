// The scaling table: what READ ELEMENT STATUS and MOVE MEDIUM cost on a
// virtual library as the physical library grows (20, 200, 2000 and 24,000 slots;
// 4, 16 and 32 drives) and as it is split into more virtual libraries (2
// and 12), with the memory of the tape engine and the driver daemon after
// every virtual library has sent for a while. One machine per row, each
// with a single simulated library; a split that cannot give every virtual
// library a drive of its own is left out. Then the realistic library's cost
// by the virtual library's size (range_cost.h) and the targets of both.
#pragma once

#include <atomic>
#include <ostream>

#include "tools/tessera_bench/measurement.h"

namespace tessera::bench {

// Measures and prints the table on `out` (progress on `progress`); returns
// the exit code as the benchmark's (0, 1 when a command failed or a machine
// could not start, 130 when stopped).
int RunScalingTable(const RunTimes& times, bool quick, const std::atomic<bool>& stop,
                    std::ostream& out, std::ostream& progress);

}  // namespace tessera::bench
