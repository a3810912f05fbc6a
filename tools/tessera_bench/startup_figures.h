// How long the tape engine takes from its start to its readiness (READY=1),
// on a machine of its own with one simulated library split by the
// administrator's tools: the first start on a fresh machine (driver stopped,
// no port object: it starts the driver, makes the port object and restarts
// the driver), a start with the driver running, and one with it stopped;
// for the demo's library (2 virtual libraries) and a library of 12 drives
// and 48 slots split 12 ways.
//
// Not thread-safe; the main thread runs it.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tessera_bench/report.h"

namespace tessera::bench {

struct StartupCase {
  std::string name;          // "first start", "driver running", "driver stopped"
  std::size_t virtual_libraries = 0;
  double seconds = 0;        // start to readiness
  // Readiness after the driver's last start (its launch: an upper bound of
  // the time after its readiness); negative when the engine did not start it.
  double after_driver_s = -1;
};

// Throws std::runtime_error when a machine cannot be set up or the engine
// does not get ready.
std::vector<StartupCase> MeasureStartup(const std::atomic<bool>& stop, std::ostream& progress);

void PrintStartupFigures(std::ostream& out, const std::vector<StartupCase>& cases);
// Every case under 1 s, and ready within 0.2 s of the driver where the
// engine started it.
std::vector<Verdict> StartupTargets(const std::vector<StartupCase>& cases);

}  // namespace tessera::bench
