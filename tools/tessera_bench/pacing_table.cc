#include "tools/tessera_bench/pacing_table.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tools/tessera_bench/cpu_pinning.h"
#include "tools/tessera_bench/library_layout.h"

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMaxPacedRatio = 2.0;
constexpr double kMaxCpuRatio = 3.0;
constexpr double kMinOneLibrary = 1.0;
constexpr double kMinFourLibraries = 2.5;
// 12 senders against 8: "no worse" within what two timed figures of the same
// rate differ by on a shared machine.
constexpr double kMinTwelveOfEight = 0.95;
// Commands before the counted ones, so that every wait has learnt its times.
constexpr std::size_t kWarmUpCommands = 50;
// At most this many counted commands per paced figure.
constexpr std::size_t kMostPaced = 20000;

constexpr Command kPacedCommands[] = {Command::kTestUnitReady, Command::kInquiry};

// Nanoseconds every thread of `pid` has run (the first field of each
// thread's schedstat); threads that ended are not counted.
std::int64_t ProcessCpuNs(pid_t pid) {
  if (pid <= 0) return 0;
  std::int64_t sum = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    std::int64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Pause(unsigned pause_us) {
  if (pause_us == 0) return;
  const timespec ts{0, static_cast<long>(pause_us) * 1000};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// One sender on a thread of its own (so that it has the pinned mask and a
// CPU clock of its own), pausing `pause_us` after each command.
PacedFigures MeasurePaced(CommandPath& path, Command command, unsigned pause_us, pid_t driver,
                          pid_t engine, std::chrono::duration<double> figure_time,
                          const std::atomic<bool>& stop) {
  PacedFigures f;
  std::vector<std::int64_t> latencies;
  std::thread sender([&] {
    for (std::size_t i = 0; i < kWarmUpCommands && !stop; ++i) {
      if (path.Send(command) < 0) ++f.errors;
      Pause(pause_us);
    }
    const std::int64_t host0 = ThreadCpuNs();
    const std::int64_t driver0 = ProcessCpuNs(driver);
    const std::int64_t engine0 = ProcessCpuNs(engine);
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(figure_time);
    latencies.reserve(4096);
    std::uint64_t sent = 0;
    while (Clock::now() < until && latencies.size() < kMostPaced && !stop) {
      const std::int64_t ns = path.Send(command);
      ++sent;
      if (ns < 0) {
        ++f.errors;
      } else {
        latencies.push_back(ns);
      }
      Pause(pause_us);
    }
    const double n = static_cast<double>(std::max<std::uint64_t>(1, sent));
    f.host_cpu_us = static_cast<double>(ThreadCpuNs() - host0) / 1000.0 / n;
    if (driver > 0) f.driver_cpu_us = static_cast<double>(ProcessCpuNs(driver) - driver0) / 1000.0 / n;
    if (engine > 0) f.engine_cpu_us = static_cast<double>(ProcessCpuNs(engine) - engine0) / 1000.0 / n;
  });
  sender.join();
  f.commands = latencies.size();
  f.median_us = QuantileMicroseconds(latencies, 0.5);
  f.p99_us = QuantileMicroseconds(latencies, 0.99);
  return f;
}

std::vector<PacingRow> MeasurePacedRows(const BenchMachine& machine, const PortServer& server,
                                        std::vector<MoveState>& moves, bool pinned,
                                        const RunTimes& times, const std::atomic<bool>& stop,
                                        std::ostream& progress) {
  const VirtualLibrary library = VirtualLibraries(machine.layout()).front();
  MoveState& move = moves[library.target_id];
  std::vector<PacingRow> rows;
  for (Command command : kPacedCommands) {
    for (unsigned pause : kPausesUs) {
      if (stop) return rows;
      progress << "tessera-bench: paced " << CommandName(command) << ", " << pause << " us"
               << (pinned ? ", pinned" : "") << "\n";
      PacingRow row{command, pause, pinned, {}, {}};
      AdapterPath b(server.scsi_port(), library, move);
      row.adapter =
          MeasurePaced(b, command, pause, machine.driver_pid(), server.pid(), times.measured, stop);
      DirectPath c(machine.physical()[library.physical], library, move);
      row.direct = MeasurePaced(c, command, pause, -1, -1, times.measured, stop);
      rows.push_back(row);
    }
  }
  return rows;
}

// Senders over `libraries` in turn; more senders than libraries share them,
// each on a connection of its own.
std::vector<VirtualLibrary> Senders(std::vector<VirtualLibrary> libraries, std::size_t senders) {
  std::vector<VirtualLibrary> out;
  for (std::size_t i = 0; i < senders && !libraries.empty(); ++i) {
    out.push_back(libraries[i % libraries.size()]);
  }
  return out;
}

Figures MeasureSenders(const PortServer& server, std::vector<MoveState>& moves,
                       const std::vector<VirtualLibrary>& senders, Command command,
                       const RunTimes& times, const std::atomic<bool>& stop) {
  std::vector<std::unique_ptr<CommandPath>> paths;
  for (const VirtualLibrary& v : senders) {
    paths.push_back(std::make_unique<AdapterPath>(server.scsi_port(), v, moves[v.target_id]));
  }
  const Command sequence[] = {command};
  return Measure(paths, sequence, times, stop);
}

std::vector<WorkloadRow> MeasureWorkloads(const BenchMachine& machine, const PortServer& server,
                                          std::vector<MoveState>& moves, bool pinned,
                                          const RunTimes& times, const std::atomic<bool>& stop,
                                          std::ostream& progress) {
  const Layout& layout = machine.layout();
  const std::vector<VirtualLibrary> one = OnePhysicalLibrary(layout, kMaxSenders);
  const std::vector<VirtualLibrary> four = FourPhysicalLibraries(layout, kMaxSenders);
  std::vector<WorkloadRow> rows;
  for (Command command : kAllCommands) {
    WorkloadRow row{command, pinned, {}, {}};
    for (std::size_t senders : kPacingSenders) {
      for (bool spread : {false, true}) {
        if (stop) return rows;
        std::vector<Figures>& column = spread ? row.four_libraries : row.one_library;
        // One sender is the same on both arrangements.
        if (senders == 1 && spread) {
          column.push_back(row.one_library.back());
          continue;
        }
        const std::vector<VirtualLibrary>& from = spread ? four : one;
        // Two senders moving one library's cartridge would undo each other.
        if (command == Command::kMoveMedium && senders > from.size()) {
          column.push_back(Figures{});
          continue;
        }
        progress << "tessera-bench: " << CommandName(command) << ", " << senders << " sending, "
                 << (spread ? "four physical libraries" : "one physical library")
                 << (pinned ? ", pinned" : "") << "\n";
        column.push_back(MeasureSenders(server, moves, Senders(from, senders), command, times, stop));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
double Rounded(double ratio) { return std::round(ratio * 100) / 100; }

std::string Format(const char* format, double a) {
  char text[64];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

const char* ShortName(Command command) {
  switch (command) {
    case Command::kTestUnitReady:
      return "TUR";
    case Command::kInquiry:
      return "INQUIRY";
    case Command::kReadElementStatus:
      return "RES";
    case Command::kMoveMedium:
      return "MOVE";
  }
  return "?";
}

std::string PinningText(bool pinned, int cpus) {
  return pinned ? "pinned to " + std::to_string(cpus) + " CPUs" : "unpinned";
}

void PrintPacedBlock(std::ostream& out, const PacingResults& results, bool pinned) {
  bool any = false;
  for (const PacingRow& r : results.rows) any |= r.pinned == pinned;
  if (!any) return;
  out << "Paced commands, " << PinningText(pinned, results.pinned_cpus)
      << ": one sender (virtual library 0) with a pause after each command; latency in us,\n"
         "CPU per command in us (host + driver + engine on (b), the host on (c))\n\n"
         "command          pause us  path        median       p99       cpu   host driver engine\n";
  for (const PacingRow& r : results.rows) {
    if (r.pinned != pinned) continue;
    char line[200];
    const PacedFigures& b = r.adapter;
    const PacedFigures& c = r.direct;
    std::snprintf(line, sizeof line, "%-16s %9u  %-8s %9.1f %9.1f %9.1f %6.1f %6.1f %6.1f",
                  r.pause_us == kPausesUs[0] ? CommandName(r.command) : "", r.pause_us, "(b)",
                  b.median_us, b.p99_us, b.cpu_us(), b.host_cpu_us, b.driver_cpu_us,
                  b.engine_cpu_us);
    out << line << (b.errors ? "  (" + std::to_string(b.errors) + " failed)" : "") << "\n";
    std::snprintf(line, sizeof line, "%-16s %9s  %-8s %9.1f %9.1f %9.1f", "", "", "(c)",
                  c.median_us, c.p99_us, c.cpu_us());
    out << line << (c.errors ? "  (" + std::to_string(c.errors) + " failed)" : "") << "\n";
    std::snprintf(line, sizeof line, "%-16s %9s  %-8s %8.2fx %8.2fx %8.2fx", "", "", "(b)/(c)",
                  Ratio(b.median_us, c.median_us), Ratio(b.p99_us, c.p99_us),
                  Ratio(b.cpu_us(), c.cpu_us()));
    out << line << "\n";
  }
  out << "\n";
}

void PrintWorkloadBlock(std::ostream& out, const PacingResults& results) {
  if (results.workloads.empty()) return;
  out << "Throughput by workload: N virtual libraries' senders at once, each on its own\n"
         "connection, each sending one command over and over (commands per second, and\n"
         "against N = 1); 12 senders share the libraries of 8\n\n"
         "                                    one physical library            four physical libraries\n"
         "workload pinning                N=1        N=8          N=12            N=8          N=12\n";
  for (const WorkloadRow& r : results.workloads) {
    char line[240];
    auto cell = [&](const std::vector<Figures>& column, std::size_t i) {
      char text[40];
      if (i >= column.size() || column[i].commands == 0) {
        std::snprintf(text, sizeof text, "%14s", "-");
      } else {
        std::snprintf(text, sizeof text, "%7.0f %5.2fx", column[i].per_second,
                      Ratio(column[i].per_second, column[0].per_second));
      }
      return std::string(text);
    };
    const double base = r.one_library.empty() ? 0 : r.one_library[0].per_second;
    std::snprintf(line, sizeof line, "%-8s %-18s %7.0f %s %s  %s %s", ShortName(r.command),
                  PinningText(r.pinned, results.pinned_cpus).c_str(), base,
                  cell(r.one_library, 1).c_str(), cell(r.one_library, 2).c_str(),
                  cell(r.four_libraries, 1).c_str(), cell(r.four_libraries, 2).c_str());
    out << line << "\n";
  }
  out << "\n";
}

Verdict Judge(const std::string& what, std::optional<double> figure, double limit, bool at_most) {
  Verdict v{what, "-", std::string(at_most ? "at most " : "at least ") + Format("%g", limit) + "x",
            std::nullopt};
  if (!figure) return v;
  v.figure = Format("%.2fx", *figure);
  v.met = at_most ? Rounded(*figure) <= limit : Rounded(*figure) >= limit;
  return v;
}

}  // namespace

PacingResults MeasurePacing(const BenchMachine& machine, const PortServer& server,
                            std::vector<MoveState>& moves, const RunTimes& times,
                            const std::atomic<bool>& stop, std::ostream& progress) {
  PacingResults results;
  std::vector<pid_t> processes = {getpid(), machine.driver_pid(), server.pid()};
  for (std::size_t k = 0; k < machine.layout().libraries.size(); ++k) {
    processes.push_back(machine.simulator_pid(k));
  }
  for (bool pinned : {false, true}) {
    std::optional<PinnedCpus> pin;
    if (pinned) {
      pin.emplace(processes, kPinnedCpus);
      results.pinned_cpus = pin->count();
    }
    for (PacingRow& r : MeasurePacedRows(machine, server, moves, pinned, times, stop, progress)) {
      results.rows.push_back(r);
    }
    for (WorkloadRow& r : MeasureWorkloads(machine, server, moves, pinned, times, stop, progress)) {
      results.workloads.push_back(std::move(r));
    }
  }
  return results;
}

void PrintPacingTables(std::ostream& out, const PacingResults& results) {
  PrintPacedBlock(out, results, false);
  PrintPacedBlock(out, results, true);
  PrintWorkloadBlock(out, results);
}

std::vector<Verdict> PacingTargets(const PacingResults& results) {
  std::vector<Verdict> verdicts;
  for (bool pinned : {false, true}) {
    const std::string where = pinned ? ", pinned" : ", unpinned";
    for (Command command : kPacedCommands) {
      // The worst pause of each figure.
      std::optional<double> median, p99, cpu;
      unsigned median_at = 0, p99_at = 0, cpu_at = 0;
      for (const PacingRow& r : results.rows) {
        if (r.pinned != pinned || r.command != command || r.adapter.commands == 0 ||
            r.direct.commands == 0) {
          continue;
        }
        auto worst = [&](std::optional<double>& at, unsigned& pause, double ratio) {
          if (!at || ratio > *at) {
            at = ratio;
            pause = r.pause_us;
          }
        };
        worst(median, median_at, Ratio(r.adapter.median_us, r.direct.median_us));
        worst(p99, p99_at, Ratio(r.adapter.p99_us, r.direct.p99_us));
        worst(cpu, cpu_at, Ratio(r.adapter.cpu_us(), r.direct.cpu_us()));
      }
      const std::string name = ShortName(command);
      auto at = [](unsigned pause) { return " (" + std::to_string(pause) + " us)"; };
      verdicts.push_back(Judge(name + " paced" + where + ": (b)/(c) median, worst" + at(median_at),
                               median, kMaxPacedRatio, true));
      verdicts.push_back(Judge(name + " paced" + where + ": (b)/(c) p99, worst" + at(p99_at), p99,
                               kMaxPacedRatio, true));
      verdicts.push_back(Judge(name + " paced" + where + ": CPU per command, worst" + at(cpu_at),
                               cpu, kMaxCpuRatio, true));
    }
    const WorkloadRow* tur = nullptr;
    for (const WorkloadRow& r : results.workloads) {
      if (r.pinned == pinned && r.command == Command::kTestUnitReady) tur = &r;
    }
    auto ratio = [&](const std::vector<Figures>* column, std::size_t i,
                     std::size_t of) -> std::optional<double> {
      if (tur == nullptr || column->size() <= i || (*column)[i].commands == 0 ||
          (*column)[of].commands == 0) {
        return std::nullopt;
      }
      return Ratio((*column)[i].per_second, (*column)[of].per_second);
    };
    const std::vector<Figures>* one = tur ? &tur->one_library : nullptr;
    const std::vector<Figures>* four = tur ? &tur->four_libraries : nullptr;
    verdicts.push_back(Judge("TUR throughput" + where + ": 8 senders on one library vs 1",
                             ratio(one, 1, 0), kMinOneLibrary, false));
    verdicts.push_back(Judge("TUR throughput" + where + ": 8 senders on four libraries vs 1",
                             ratio(four, 1, 0), kMinFourLibraries, false));
    verdicts.push_back(Judge("TUR throughput" + where + ": 12 vs 8 senders, one library",
                             ratio(one, 2, 1), kMinTwelveOfEight, false));
    verdicts.push_back(Judge("TUR throughput" + where + ": 12 vs 8 senders, four libraries",
                             ratio(four, 2, 1), kMinTwelveOfEight, false));
  }
  return verdicts;
}

}  // namespace tessera::bench
