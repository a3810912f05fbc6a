/*
 * Drives command paths from parallel threads and reduces the latencies they record to throughput
 * and quantiles. Both runs give each thread its own result slot, join every thread, and only then
 * merge the slots, so the results need no lock. One run is bounded by a time window, the other by
 * a number of commands per path. A negative latency from a send counts as an error and adds no
 * sample.
 */
#include "tools/tessera_bench/measurement.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct SenderResult {
  std::vector<std::int64_t> latencies;
  std::uint64_t errors = 0;
  Clock::time_point last_end;
};

// The command index wraps modulo the sequence size, so `sequence` must not be empty.
void RunSender(CommandPath& path, std::span<const Command> sequence, Clock::time_point counted_from,
               Clock::time_point until, const std::atomic<bool>& stop, SenderResult* out) {
  out->latencies.reserve(1 << 16);
  // A sender that records nothing leaves this at the window's start and so adds no time to the
  // run.
  out->last_end = counted_from;
  for (std::size_t i = 0;; ++i) {
    const Clock::time_point now = Clock::now();
    if (now >= until || stop.load(std::memory_order_relaxed)) break;
    const std::int64_t latency = path.Send(sequence[i % sequence.size()]);
    if (latency < 0) {
      ++out->errors;
      continue;
    }
    // The time taken before the send decides: a command begun in the warm-up is dropped even if it
    // ends later, while one begun just before `until` counts in full.
    if (now >= counted_from) {
      out->latencies.push_back(latency);
      out->last_end = Clock::now();
    }
  }
}

}  // namespace

double QuantileMicroseconds(std::vector<std::int64_t>& samples, double q) {
  if (samples.empty()) return 0;
  // Nearest rank, counted from 1: 250 samples at q = 0.99 give 247.5, rounded up to 248, so index
  // 247. Raising the rank to at least 1 keeps q = 0 from wrapping below index 0.
  const double rank = std::ceil(q * static_cast<double>(samples.size()));
  const std::size_t at =
      std::min(samples.size() - 1, static_cast<std::size_t>(std::max(rank, 1.0)) - 1);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return static_cast<double>(samples[at]) / 1000.0;
}

Figures Measure(std::span<const std::unique_ptr<CommandPath>> paths,
                std::span<const Command> sequence, const RunTimes& times,
                const std::atomic<bool>& stop) {
  // Sized before any thread starts and never resized, since the senders hold pointers into it.
  std::vector<SenderResult> results(paths.size());
  const Clock::time_point start = Clock::now();
  const Clock::time_point counted_from =
      start + std::chrono::duration_cast<Clock::duration>(times.warm_up);
  const Clock::time_point until =
      counted_from + std::chrono::duration_cast<Clock::duration>(times.measured);
  {
    // Leaving this block joins the threads; the merge below depends on that.
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      senders.emplace_back(RunSender, std::ref(*paths[i]), sequence, counted_from, until,
                           std::cref(stop), &results[i]);
    }
  }

  Figures f;
  std::vector<std::int64_t> all;
  Clock::time_point last = counted_from;
  for (SenderResult& r : results) {
    f.errors += r.errors;
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    last = std::max(last, r.last_end);
  }
  f.commands = all.size();
  // Runs to the last counted answer, which may fall after `until`; with no counted answer it is
  // zero and the rate stays 0.
  const double seconds = std::chrono::duration<double>(last - counted_from).count();
  f.per_second = seconds > 0 ? static_cast<double>(f.commands) / seconds : 0;
  f.p10_us = QuantileMicroseconds(all, 0.1);
  f.median_us = QuantileMicroseconds(all, 0.5);
  f.p99_us = QuantileMicroseconds(all, 0.99);
  return f;
}

Figures MeasureCount(std::span<const std::unique_ptr<CommandPath>> paths,
                     std::span<const Command> sequence, std::size_t per_path,
                     const std::atomic<bool>& stop) {
  std::vector<SenderResult> results(paths.size());
  std::atomic<std::size_t> waiting{paths.size()};
  Clock::time_point start;
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // `i` is captured by value because the loop changes it while earlier threads still run.
      senders.emplace_back([&, i] {
        SenderResult& out = results[i];
        out.latencies.reserve(per_path);
        // All start together: the last to arrive takes the start time.
        if (--waiting == 0) start = Clock::now();
        while (waiting.load() != 0) {
        }
        for (std::size_t n = 0; n < per_path && !stop.load(std::memory_order_relaxed); ++n) {
          const std::int64_t latency = paths[i]->Send(sequence[n % sequence.size()]);
          if (latency < 0) {
            ++out.errors;
          } else {
            out.latencies.push_back(latency);
          }
        }
        // Set after failures too, so time spent on failed commands lowers the rate.
        out.last_end = Clock::now();
      });
    }
  }
  Figures f;
  std::vector<std::int64_t> all;
  Clock::time_point last = start;
  for (SenderResult& r : results) {
    f.errors += r.errors;
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    last = std::max(last, r.last_end);
  }
  f.commands = all.size();
  const double seconds = std::chrono::duration<double>(last - start).count();
  f.per_second = seconds > 0 ? static_cast<double>(f.commands) / seconds : 0;
  f.p10_us = QuantileMicroseconds(all, 0.1);
  f.median_us = QuantileMicroseconds(all, 0.5);
  f.p99_us = QuantileMicroseconds(all, 0.99);
  return f;
}

}  // namespace tessera::bench
