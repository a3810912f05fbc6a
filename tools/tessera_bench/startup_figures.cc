/*
 * Times the tape engine's start for two library sizes, each with the driver service stopped,
 * running and stopped again. MeasureStartup collects the cases; PrintStartupFigures tabulates them
 * and StartupTargets turns them into verdicts. A negative `after_driver_s` marks a case without a
 * figure for the time after the driver's start, and both readers leave that figure out.
 */
#include "tools/tessera_bench/startup_figures.h"

#include <cstdio>

#include "tools/tessera_bench/served_machine.h"

namespace tessera::bench {
namespace {

constexpr double kStartTarget = 1.0;         // s, every case
constexpr double kAfterDriverTarget = 0.2;  // s, after the driver's start

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::vector<StartupCase> MeasureStartup(const std::atomic<bool>& stop, std::ostream& progress) {
  std::vector<StartupCase> cases;
  for (ServedLibrary library : {kDemoLibrary, ServedLibrary{12, 48, 12}}) {
    // Looked at between libraries, so a stop request takes effect after the current library's
    // three starts.
    if (stop) break;
    progress << "tessera-bench: start-up with " << library.virtual_libraries
             << " virtual libraries\n";
    ServedMachine served(progress, library);
    auto measure = [&](const std::string& name, bool driver_started) {
      StartupCase c;
      c.name = name;
      c.virtual_libraries = library.virtual_libraries;
      c.seconds = Seconds(served.StartEngine());
      if (driver_started) {
        // Both times are on the system clock: a driver ready at 10.20 s and an engine ready at
        // 10.35 s give 0.15.
        c.after_driver_s = Seconds(served.engine_ready_at() - served.DriverReadyAt());
      }
      served.StopEngine();
      cases.push_back(c);
    };
    // A fresh machine: the service installed but stopped, no port object.
    served.DriverService("stop");
    // The order matters: this start leaves the driver running, which is the state the second case
    // needs, and the third has to stop it again.
    measure("first start", true);
    measure("driver running", false);
    served.DriverService("stop");
    measure("driver stopped", true);
  }
  return cases;
}

void PrintStartupFigures(std::ostream& out, const std::vector<StartupCase>& cases) {
  out << "Start-up: the tape engine from its start to its readiness (READY=1), one simulated\n"
         "library split with the administrator's tools\n\n";
  char line[200];
  std::snprintf(line, sizeof line, "%-18s %9s %12s %22s\n", "", "virtual", "ready s",
                "after the driver's start");
  out << line;
  for (const StartupCase& c : cases) {
    char after[32] = "-";
    if (c.after_driver_s >= 0) std::snprintf(after, sizeof after, "%.3f", c.after_driver_s);
    std::snprintf(line, sizeof line, "%-18s %9zu %12.3f %22s\n", c.name.c_str(),
                  c.virtual_libraries, c.seconds, after);
    out << line;
  }
  out << "\n";
}

std::vector<Verdict> StartupTargets(const std::vector<StartupCase>& cases) {
  std::vector<Verdict> verdicts;
  char figure[32];
  for (const StartupCase& c : cases) {
    const std::string which =
        "start-up, " + c.name + ", " + std::to_string(c.virtual_libraries) + " virtual";
    std::snprintf(figure, sizeof figure, "%.3f s", c.seconds);
    // Judged on the unrounded time, so 0.9996 s prints as "1.000 s" and is still met. The limit
    // itself misses here, while the 0.2 s limit below includes its own value.
    verdicts.push_back({which, figure, "< 1 s", c.seconds < kStartTarget});
    if (c.after_driver_s >= 0) {
      std::snprintf(figure, sizeof figure, "%.3f s", c.after_driver_s);
      verdicts.push_back({which + ", after the driver", figure, "<= 0.2 s",
                          c.after_driver_s <= kAfterDriverTarget});
    }
  }
  // A run stopped before its first case still lists the target, with `met` empty.
  if (cases.empty()) {
    verdicts.push_back({"start-up, every case", "-", "< 1 s", std::nullopt});
  }
  return verdicts;
}

}  // namespace tessera::bench
