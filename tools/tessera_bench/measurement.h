// Timed runs: each path sends its commands in turn on a thread of its own,
// all side by side, first for a warm-up that is not counted, then for the
// measured time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tools/tessera_bench/command_paths.h"

namespace tessera::bench {

struct Figures {
  std::uint64_t commands = 0;  // completed with GOOD status in the measured time
  std::uint64_t errors = 0;    // commands that failed, warm-up included
  double per_second = 0;       // commands per second, all paths together
  double p10_us = 0;           // latency of one command: the fastest tenth,
  double median_us = 0;        // the median
  double p99_us = 0;
};

struct RunTimes {
  std::chrono::duration<double> warm_up{0.1};
  std::chrono::duration<double> measured{1.0};
};

// Runs every path of `paths` on its own thread, each sending `sequence`
// over and over. Ends early, with what it has, once `stop` is set.
Figures Measure(std::span<const std::unique_ptr<CommandPath>> paths,
                std::span<const Command> sequence, const RunTimes& times,
                const std::atomic<bool>& stop);

// Each path of `paths` sends `per_path` commands of `sequence` on its own
// thread, all starting together; throughput is every command over the time
// from the start to the last answer, so a queue that is kept full shows as
// such, without the edges of a timed window. Ends early once `stop` is set.
Figures MeasureCount(std::span<const std::unique_ptr<CommandPath>> paths,
                     std::span<const Command> sequence, std::size_t per_path,
                     const std::atomic<bool>& stop);

// The q-quantile (0..1) of `samples` (nanoseconds) in microseconds, nearest
// rank; 0 for no samples. Reorders `samples`.
double QuantileMicroseconds(std::vector<std::int64_t>& samples, double q);

}  // namespace tessera::bench
