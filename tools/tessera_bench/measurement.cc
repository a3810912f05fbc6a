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

void RunSender(CommandPath& path, std::span<const Command> sequence, Clock::time_point counted_from,
               Clock::time_point until, const std::atomic<bool>& stop, SenderResult* out) {
  out->latencies.reserve(1 << 16);
  out->last_end = counted_from;
  for (std::size_t i = 0;; ++i) {
    const Clock::time_point now = Clock::now();
    if (now >= until || stop.load(std::memory_order_relaxed)) break;
    const std::int64_t latency = path.Send(sequence[i % sequence.size()]);
    if (latency < 0) {
      ++out->errors;
      continue;
    }
    if (now >= counted_from) {
      out->latencies.push_back(latency);
      out->last_end = Clock::now();
    }
  }
}

}  // namespace

double QuantileMicroseconds(std::vector<std::int64_t>& samples, double q) {
  if (samples.empty()) return 0;
  const double rank = std::ceil(q * static_cast<double>(samples.size()));
  const std::size_t at =
      std::min(samples.size() - 1, static_cast<std::size_t>(std::max(rank, 1.0)) - 1);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return static_cast<double>(samples[at]) / 1000.0;
}

namespace {

// Runs every path of `paths` on its own thread for the warm-up and the
// measured time of `times`.
std::vector<SenderResult> RunSenders(std::span<const std::unique_ptr<CommandPath>> paths,
                                     std::span<const Command> sequence, const RunTimes& times,
                                     const std::atomic<bool>& stop,
                                     Clock::time_point* counted_from) {
  std::vector<SenderResult> results(paths.size());
  const Clock::time_point start = Clock::now();
  *counted_from = start + std::chrono::duration_cast<Clock::duration>(times.warm_up);
  const Clock::time_point until =
      *counted_from + std::chrono::duration_cast<Clock::duration>(times.measured);
  std::vector<std::jthread> senders;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    senders.emplace_back(RunSender, std::ref(*paths[i]), sequence, *counted_from, until,
                         std::cref(stop), &results[i]);
  }
  return results;
}

// What `results` add to `all` and *errors; the measured time they took.
double Collect(std::vector<SenderResult>& results, Clock::time_point counted_from,
               std::vector<std::int64_t>* all, std::uint64_t* errors) {
  Clock::time_point last = counted_from;
  for (SenderResult& r : results) {
    *errors += r.errors;
    all->insert(all->end(), r.latencies.begin(), r.latencies.end());
    last = std::max(last, r.last_end);
  }
  return std::chrono::duration<double>(last - counted_from).count();
}

Figures FiguresOf(std::vector<std::int64_t>& all, double seconds, std::uint64_t errors) {
  Figures f;
  f.errors = errors;
  f.commands = all.size();
  f.per_second = seconds > 0 ? static_cast<double>(f.commands) / seconds : 0;
  f.p10_us = QuantileMicroseconds(all, 0.1);
  f.median_us = QuantileMicroseconds(all, 0.5);
  f.p99_us = QuantileMicroseconds(all, 0.99);
  return f;
}

}  // namespace

Figures Measure(std::span<const std::unique_ptr<CommandPath>> paths,
                std::span<const Command> sequence, const RunTimes& times,
                const std::atomic<bool>& stop) {
  Clock::time_point counted_from;
  std::vector<SenderResult> results = RunSenders(paths, sequence, times, stop, &counted_from);
  std::vector<std::int64_t> all;
  std::uint64_t errors = 0;
  const double seconds = Collect(results, counted_from, &all, &errors);
  return FiguresOf(all, seconds, errors);
}

unsigned TurnsFor(const RunTimes& times) {
  const double turns = std::round(times.measured / kTurnLength);
  return static_cast<unsigned>(std::clamp(turns, 1.0, static_cast<double>(kMostTurns)));
}

std::vector<Figures> MeasureInTurns(std::span<const std::unique_ptr<CommandPath>> paths,
                                    std::span<const Command> sequence, const RunTimes& times,
                                    const std::atomic<bool>& stop) {
  const unsigned turns = TurnsFor(times);
  RunTimes turn;
  turn.warm_up = times.warm_up / turns;
  turn.measured = times.measured / turns;
  std::vector<std::vector<std::int64_t>> all(paths.size());
  std::vector<double> seconds(paths.size(), 0);
  std::vector<std::uint64_t> errors(paths.size(), 0);
  for (unsigned t = 0; t < turns && !stop.load(); ++t) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      // Every other turn in the opposite order, so that no path always
      // follows the same one.
      const std::size_t i = t % 2 == 0 ? k : paths.size() - 1 - k;
      Clock::time_point counted_from;
      std::vector<SenderResult> results =
          RunSenders(paths.subspan(i, 1), sequence, turn, stop, &counted_from);
      seconds[i] += Collect(results, counted_from, &all[i], &errors[i]);
    }
  }
  std::vector<Figures> figures;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    figures.push_back(FiguresOf(all[i], seconds[i], errors[i]));
  }
  return figures;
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
        out.last_end = Clock::now();
      });
    }
  }
  std::vector<std::int64_t> all;
  std::uint64_t errors = 0;
  const double seconds = Collect(results, start, &all, &errors);
  return FiguresOf(all, seconds, errors);
}

}  // namespace tessera::bench
