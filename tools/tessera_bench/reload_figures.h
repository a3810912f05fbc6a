// What a reload of the tape engine costs the virtual changers it does not
// change. Two simulated libraries of 4 drives and 10 slots, configured and
// split in two each with the administrator's tools, as a real machine has
// them; the real tape engine serves them. A host sends TEST UNIT READY back
// to back to the first library's first virtual changer, first alone, then
// while the engine reloads again and again, every reload changing the
// second library (`tessera unsplit|split --apply`, in turn).
//
// Not thread-safe; the main thread runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>

namespace tessera::bench {

struct ReloadFigures {
  int reloads = 0;            // reloads done (each changing the second library)
  std::uint64_t normal = 0;   // commands measured without a reload
  double normal_median_us = 0;
  double normal_p99_us = 0;
  double normal_worst_us = 0;
  // For each reload, the slowest command that overlapped it: their median
  // and the worst of them; commands that overlapped a reload.
  double reload_median_us = 0;
  double reload_worst_us = 0;
  std::uint64_t during = 0;
  std::uint64_t errors = 0;   // failed commands, and reloads that failed
};

// Runs the table with `reloads` reloads and `seconds` of normal sending,
// reporting each step on `progress`. Throws std::runtime_error when the
// machine cannot be set up.
ReloadFigures MeasureReloads(int reloads, double seconds, const std::atomic<bool>& stop,
                             std::ostream& progress);

void PrintReloadFigures(std::ostream& out, const ReloadFigures& figures);

}  // namespace tessera::bench
