/*
 * Measures every combination of slot count, drive count and split on a machine of its own, then
 * prints the figures with the growth they imply. RunScalingTable adds one Row per combination, and
 * MeasureRow fills it with latencies, physical command counts, memory and failures. PrintTable
 * runs once the whole grid is done, because its growth lines compare rows with one another. The
 * range cost table follows, and its failures are added to those of the rows to decide the exit
 * code.
 */
#include "tools/tessera_bench/scaling_table.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/command_counts.h"
#include "tools/tessera_bench/command_paths.h"
#include "tools/tessera_bench/library_layout.h"
#include "tools/tessera_bench/port_server.h"
#include "tools/tessera_bench/range_cost.h"

namespace tessera::bench {
namespace {

// The grid has 4 x 3 x 2 = 24 rows. PrintTable looks rows up by literal sizes (200, 2000 and 24000
// slots, 4 and 32 drives, a split of 2), so a value changed here without changing it there makes
// the growth lines that need it disappear without a message.
constexpr std::uint16_t kSlotCounts[] = {20, 200, 2000, 24000};
constexpr std::uint16_t kDriveCounts[] = {4, 16, 32};
constexpr std::size_t kSplits[] = {2, 12};

// Both values are in MiB and stay 0 when the process's status cannot be read.
struct Memory {
  double rss_mib = 0;
  double hwm_mib = 0;
};

// Reads the status file word by word, so a label matches as a whole word and the number after it
// is taken at once. Units and other fields pass through as keys that match nothing. The kernel
// reports KiB, so 51200 becomes 50.0 MiB.
Memory MemoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  Memory m;
  while (in >> key) {
    double kib = 0;
    if (key == "VmRSS:" && in >> kib) m.rss_mib = kib / 1024;
    if (key == "VmHWM:" && in >> kib) m.hwm_mib = kib / 1024;
  }
  return m;
}

// One combination of the grid. While `possible` is false the figures below it mean nothing, and
// PrintTable prints a "not measured" line instead of them.
struct Row {
  std::uint16_t slots = 0, drives = 0;
  std::size_t virtual_libraries = 0;
  bool possible = false;
  Figures res_b, res_c, move_b, move_c;
  std::optional<double> res_physical, move_physical;
  Memory engine, driver;
  std::uint64_t errors = 0;
};

// A vector cannot be built from a braced list of unique_ptr, since list elements are copied, so
// the single path is moved in.
std::vector<std::unique_ptr<CommandPath>> One(std::unique_ptr<CommandPath> path) {
  std::vector<std::unique_ptr<CommandPath>> paths;
  paths.push_back(std::move(path));
  return paths;
}

// The caller must have checked that ScalingLayout yields a layout for this row, because the result
// is dereferenced here without a test. Failures of the single-command runs, the counting runs and
// the load all add up in `row.errors`.
void MeasureRow(Row& row, const RunTimes& times, bool quick, const std::atomic<bool>& stop,
                std::ostream& progress) {
  MachineOptions options;
  options.layout = *ScalingLayout(row.slots, row.drives, row.virtual_libraries);
  options.logged = {0};
  BenchMachine machine(progress, options);
  machine.SetTracing(false);
  PortServer server(machine);
  const std::vector<VirtualLibrary> all = VirtualLibraries(machine.layout());
  // Indexed by target id, so the ids have to lie below the number of virtual libraries. `move`
  // refers into this vector, which must therefore not be resized while the paths are in use.
  std::vector<MoveState> moves(all.size());
  const VirtualLibrary& first = all.front();
  MoveState& move = moves[first.target_id];
  const emulation::Absl physical = machine.physical()[0];

  struct Figure {
    Command command;
    Figures* b;
    Figures* c;
  };
  // Each command is measured alone with one sender, first through the adapter and then directly.
  // Both paths, and the counting below, work with the first virtual library's one MoveState.
  for (const Figure& f : {Figure{Command::kReadElementStatus, &row.res_b, &row.res_c},
                          Figure{Command::kMoveMedium, &row.move_b, &row.move_c}}) {
    const Command sequence[] = {f.command};
    *f.b = Measure(One(std::make_unique<AdapterPath>(server.scsi_port(), first, move)), sequence,
                   times, stop);
    *f.c = Measure(One(std::make_unique<DirectPath>(physical, first, move)), sequence, times, stop);
    row.errors += f.b->errors + f.c->errors;
  }
  // Physical commands per virtual one, from the library's command log.
  CountedProcesses counted;
  counted.command_log = machine.CommandLog(0);
  const std::size_t most = quick ? 10 : 40;
  for (auto [command, out] : {std::pair{Command::kReadElementStatus, &row.res_physical},
                              std::pair{Command::kMoveMedium, &row.move_physical}}) {
    AdapterPath b(server.scsi_port(), first, move);
    const CommandCounts counts = CountCommand(b, command, counted, most, times.measured, stop);
    row.errors += counts.errors;
    *out = counts.PhysicalPerCommand();
  }
  // Load: every virtual library sends the four commands in turn.
  std::vector<std::unique_ptr<CommandPath>> paths;
  // One path per virtual library, so a split of 12 gives Measure 12 paths. Each has its own
  // library's MoveState. The latencies of this run are not kept; it is there for the memory
  // readings and adds its failures to the row.
  for (const VirtualLibrary& v : all) {
    paths.push_back(std::make_unique<AdapterPath>(server.scsi_port(), v, moves[v.target_id]));
  }
  const Figures load = Measure(paths, kAllCommands, times, stop);
  row.errors += load.errors;
  // Has to come after the load and before `server` and `machine` are destroyed at the end of this
  // function.
  row.engine = MemoryOf(server.pid());
  row.driver = MemoryOf(machine.driver_pid());
  row.possible = true;
}

// Changes unit at 10 ms to keep the column narrow: 9999 prints as "9999 us", 12345 as "12.3 ms".
std::string Us(const Figures& f) {
  char text[32];
  if (f.median_us >= 10000) {
    std::snprintf(text, sizeof text, "%.1f ms", f.median_us / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f us", f.median_us);
  }
  return text;
}

std::string Count(const std::optional<double>& v) {
  char text[16];
  if (!v) return "-";
  std::snprintf(text, sizeof text, "%.1f", *v);
  return text;
}

// The exponent e of cost ~ n^e between two sizes.
std::string Order(double small_cost, double large_cost, double small_n, double large_n) {
  // A cost of 0 would divide by zero or have no logarithm. For positive costs, 100 us at 200 slots
  // and 500 us at 2000 give log 5 / log 10, printed as "x5.00 (n^0.70)". An exponent near 0 means
  // the size hardly matters, near 1 that cost grows in step with it.
  if (small_cost <= 0 || large_cost <= 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "x%.2f (n^%.2f)", large_cost / small_cost,
                std::log(large_cost / small_cost) / std::log(large_n / small_n));
  return text;
}

void PrintTable(std::ostream& out, const std::vector<Row>& rows) {
  out << "Scaling: one physical library split into virtual libraries; virtual library 0\n"
         "(its share of the drives and slots) sends; READ ELEMENT STATUS of every element\n"
         "with volume tags, MOVE MEDIUM between its first slot and its first drive; median\n"
         "latency, physical commands per virtual command; memory of the tape engine and the\n"
         "driver daemon (VmRSS / VmHWM, MiB) after every virtual library sent the four\n"
         "commands in turn\n\n";
  char line[256];
  // The column widths here are repeated in the row format below; change both together or the table
  // goes out of line.
  std::snprintf(line, sizeof line, "%5s %6s %5s | %10s %10s %5s | %10s %10s %5s | %13s %13s",
                "slots", "drives", "vlibs", "RES (b)", "RES (c)", "phys", "MOVE (b)", "MOVE (c)",
                "phys", "engine MiB", "driver MiB");
  out << line << "\n";
  for (const Row& r : rows) {
    if (!r.possible) {
      std::snprintf(line, sizeof line,
                    "%5u %6u %5zu |   not measured: fewer drives than virtual "
                    "libraries",
                    r.slots, r.drives, r.virtual_libraries);
      out << line << "\n";
      continue;
    }
    char engine[32], driver[32];
    std::snprintf(engine, sizeof engine, "%.1f / %.1f", r.engine.rss_mib, r.engine.hwm_mib);
    std::snprintf(driver, sizeof driver, "%.1f / %.1f", r.driver.rss_mib, r.driver.hwm_mib);
    std::snprintf(line, sizeof line, "%5u %6u %5zu | %10s %10s %5s | %10s %10s %5s | %13s %13s",
                  r.slots, r.drives, r.virtual_libraries, Us(r.res_b).c_str(), Us(r.res_c).c_str(),
                  Count(r.res_physical).c_str(), Us(r.move_b).c_str(), Us(r.move_c).c_str(),
                  Count(r.move_physical).c_str(), engine, driver);
    out << line;
    if (r.errors > 0) out << "  (" << r.errors << " failed)";
    out << "\n";
  }

  // Finds measured rows by their sizes for the growth lines. The pointers refer into `rows`, which
  // stays unchanged while this function runs.
  std::map<std::tuple<unsigned, unsigned, std::size_t>, const Row*> at;
  for (const Row& r : rows) {
    if (r.possible) at[{r.slots, r.drives, r.virtual_libraries}] = &r;
  }
  out << "\nGrowth of READ ELEMENT STATUS, cost ~ n^e, on the fastest tenth of each figure\n"
         "(less moved by a busy machine than the median):\n";
  for (std::uint16_t drives : kDriveCounts) {
    for (std::size_t v : kSplits) {
      for (auto [from, to] : {std::pair<unsigned, unsigned>{200, 2000}, {2000, 24000}}) {
        // The count test comes first because the map's operator[] would insert an empty entry for
        // a missing row. A pair with either end missing is skipped.
        const auto* small = at.count({from, drives, v}) ? at[{from, drives, v}] : nullptr;
        const auto* large = at.count({to, drives, v}) ? at[{to, drives, v}] : nullptr;
        if (small == nullptr || large == nullptr) continue;
        std::snprintf(line, sizeof line,
                      "  slots %4u -> %5u, %2u drives, %2zu vlibs: (b) %s, (c) %s", from, to,
                      drives, v, Order(small->res_b.p10_us, large->res_b.p10_us, from, to).c_str(),
                      Order(small->res_c.p10_us, large->res_c.p10_us, from, to).c_str());
        out << line << "\n";
      }
    }
  }
  // Uses the split of 2, which even 4 drives can serve with a drive for each part. The drives grow
  // eightfold here, so a doubled cost prints as "x2.00 (n^0.33)".
  for (std::uint16_t slots : kSlotCounts) {
    const auto* small = at.count({slots, 4, 2}) ? at[{slots, 4, 2}] : nullptr;
    const auto* large = at.count({slots, 32, 2}) ? at[{slots, 32, 2}] : nullptr;
    if (small == nullptr || large == nullptr) continue;
    std::snprintf(line, sizeof line, "  drives 4 -> 32, %4u slots,  2 vlibs: (b) %s, (c) %s", slots,
                  Order(small->res_b.p10_us, large->res_b.p10_us, 4, 32).c_str(),
                  Order(small->res_c.p10_us, large->res_c.p10_us, 4, 32).c_str());
    out << line << "\n";
  }
  out << "\n";
}

}  // namespace

int RunScalingTable(const RunTimes& times, bool quick, const std::atomic<bool>& stop,
                    std::ostream& out, std::ostream& progress) {
  std::vector<Row> rows;
  std::size_t done = 0;
  const std::size_t total = std::size(kSlotCounts) * std::size(kDriveCounts) * std::size(kSplits);
  for (std::uint16_t slots : kSlotCounts) {
    for (std::uint16_t drives : kDriveCounts) {
      for (std::size_t v : kSplits) {
        // Tested before each row and again after the last, so a grid cut short returns 130 and its
        // table is not printed.
        if (stop) return 130;
        // The reference holds until the next emplace_back, which may move the rows; it is used
        // within this pass of the loop alone.
        Row& row = rows.emplace_back();
        row.slots = slots;
        row.drives = drives;
        row.virtual_libraries = v;
        progress << "[" << ++done << "/" << total << "] " << slots << " slots, " << drives
                 << " drives, " << v << " virtual libraries\n";
        // The row stays in the list with `possible` false, so the table still shows the
        // combination.
        if (!ScalingLayout(slots, drives, v)) continue;
        MeasureRow(row, times, quick, stop, progress);
      }
    }
  }
  if (stop) return 130;
  out << "tessera-bench --scaling: " << std::chrono::duration<double>(times.measured).count()
      << " s per figure; " << std::thread::hardware_concurrency() << " cores\n\n";
  PrintTable(out, rows);
  std::uint64_t errors = 0;
  for (const Row& r : rows) errors += r.errors;
  std::vector<RangeCostTarget> targets;
  const long range_errors = RunRangeCostTable(quick, stop, out, progress, &targets);
  if (stop) return 130;
  // A negative count reports a failed run, not a number of commands, and must be caught before the
  // conversion to unsigned below. The stop test comes first, so an interrupted run returns 130
  // whatever the count.
  if (range_errors < 0) return 1;
  errors += static_cast<std::uint64_t>(range_errors);
  out << "Targets\n";
  for (const RangeCostTarget& t : targets) {
    char line[160];
    // rfind with position 0 tests for a prefix. Targets whose names begin with "every" are printed
    // without a ratio and limit.
    if (t.name.rfind("every", 0) == 0) {
      std::snprintf(line, sizeof line, "  %-64s %s", t.name.c_str(), t.met ? "met" : "MISSED");
    } else {
      std::snprintf(line, sizeof line, "  %-64s %5.2fx  (at most %.1fx)  %s", t.name.c_str(),
                    t.value, kMaxRangeRatio, !t.measured ? "not measured in this run" : t.met ? "met" : "MISSED");
    }
    out << line << "\n";
  }
  // Failed commands make the exit code 1. A missed target shows in the text alone and leaves it at
  // 0.
  if (errors > 0) {
    out << errors << " commands failed\n";
    return 1;
  }
  return 0;
}

}  // namespace tessera::bench
