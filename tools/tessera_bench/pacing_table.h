// Figures of commands as hosts send them: one sender with a pause between
// its commands (latency of (b) and (c), and the CPU each command costs the
// host, the driver daemon and the tape engine), and the throughput of many
// senders, each workload on its own; both on every CPU of the run and with
// every process pinned to four of them.
//
// Not thread-safe; the main thread runs it.
#pragma once

#include <atomic>
#include <chrono>
#include <ostream>
#include <span>
#include <vector>

#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/command_paths.h"
#include "tools/tessera_bench/measurement.h"
#include "tools/tessera_bench/port_server.h"
#include "tools/tessera_bench/report.h"

namespace tessera::bench {

// The pauses between one sender's commands, in microseconds.
inline constexpr unsigned kPausesUs[] = {0, 20, 200, 1000, 5000};
// Senders of the throughput table; 1 is the baseline of both arrangements.
inline constexpr std::size_t kPacingSenders[] = {1, 8, 12};
// The CPUs of the pinned figures.
inline constexpr int kPinnedCpus = 4;

// One path, one command, one pause.
struct PacedFigures {
  std::uint64_t commands = 0;  // completed with GOOD status, counted
  std::uint64_t errors = 0;
  double median_us = 0;
  double p99_us = 0;
  // CPU per counted command, in microseconds: the sending thread, every
  // thread of the driver daemon and of the tape engine (0 on (c)).
  double host_cpu_us = 0;
  double driver_cpu_us = 0;
  double engine_cpu_us = 0;
  double cpu_us() const { return host_cpu_us + driver_cpu_us + engine_cpu_us; }
};

struct PacingRow {
  Command command;
  unsigned pause_us;
  bool pinned;
  PacedFigures adapter;  // (b)
  PacedFigures direct;   // (c)
};

// The throughput of one workload (one command over and over), by senders in
// the order of kPacingSenders; 0 where not measured (moves need a virtual
// library per sender).
struct WorkloadRow {
  Command command;
  bool pinned;
  std::vector<Figures> one_library;    // all on physical library 0
  std::vector<Figures> four_libraries;  // spread over the four
};

struct PacingResults {
  std::vector<PacingRow> rows;
  std::vector<WorkloadRow> workloads;
  int pinned_cpus = 0;  // what the pinned figures had; 0: none measured
};

// Measures everything above on `machine` with its port server. `moves` is
// the benchmark's MoveState by SCSI id. Progress lines go to `progress`.
PacingResults MeasurePacing(const BenchMachine& machine, const PortServer& server,
                            std::vector<MoveState>& moves, const RunTimes& times,
                            const std::atomic<bool>& stop, std::ostream& progress);

void PrintPacingTables(std::ostream& out, const PacingResults& results);

// Latency at every pause at most 2x (median and 99th percentile), CPU per
// command at most 3x, throughput of TEST UNIT READY with 8 senders at least
// 1x one on one physical library and 2.5x on four, 12 no less than 8; each
// pinned and unpinned, judged on this run's figures.
std::vector<Verdict> PacingTargets(const PacingResults& results);

}  // namespace tessera::bench
