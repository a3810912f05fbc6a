// tessera-bench: how fast commands travel to a virtual changer, against the
// physical library straight, and how throughput grows with more virtual
// libraries sending at once.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulation/emulator_state.h"
#include "tools/common/version.h"
#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/command_paths.h"
#include "tools/tessera_bench/library_layout.h"
#include "tools/tessera_bench/measurement.h"
#include "tools/tessera_bench/port_server.h"
#include "tools/tessera_bench/report.h"

namespace tessera::bench {
namespace {

constexpr char kHelp[] = R"(Usage: tessera-bench [OPTIONS]

Measures TEST UNIT READY, INQUIRY, READ ELEMENT STATUS and MOVE MEDIUM (moves
of no mechanical time) on simulated tape libraries:
  (a) at the request entry, called in this process;
  (b) from a host through the virtual adapter, the driver daemon and a
      request worker of another process;
  (c) from the same host straight to the physical library through the raw
      SCSI command library;
with commands per second, median and 99th-percentile latency, and the
ratios (b)/(c). Then it measures the throughput of (b) with 1, 2, 4 and 8
virtual libraries sending at once, all on one physical library and spread
over four, with tracing off and on, and checks the targets:
  - tracing off, (b) within 3 times (c) in median latency for TEST UNIT
    READY and INQUIRY;
  - 8 virtual libraries on four physical libraries reach at least 3 times
    the throughput of one;
  - 8 virtual libraries on one physical library reach at least the
    throughput of one.

Everything runs on a machine of its own: a new machine root in the
temporary directory ($TMPDIR), four changer-sim libraries and the vhbadrv
driver service, all stopped and removed at the end (the root is kept when
TESSERA_KEEP_MACHINE is set). changer-sim and vhbadrv are taken from the
directory of this program. Waits of the system (such as the 2000 ms of a
port disconnect) follow $TESSERA_TIME_SCALE.

Options:
  --seconds S         measured time of each figure (default 1.5; 0.05 to 60)
  --quick             a short run for a smoke test: 0.1 s per figure
  --workload W        what each sender sends in the throughput table:
                      mix (the four commands in turn, the default), tur,
                      inquiry, res or move
  --help              show this text
  --version           show the version

Progress goes to standard error, the tables to standard output. Exit status:
0 when every command succeeded (targets missed or not), 1 when a command
failed or the machine could not be set up, 2 for bad arguments, 130 when
interrupted.

Internal: --serve-port ADDRESSES runs the worker side of the virtual adapter;
the benchmark starts it itself.
)";

struct Options {
  double seconds = 1.5;
  bool quick = false;
  std::string workload = "mix";
  std::optional<std::string> serve_port;
};

int Usage(const std::string& problem) {
  std::cerr << "tessera-bench: " << problem << "\nTry 'tessera-bench --help'.\n";
  return 2;
}

// Returns an exit code when the program should end right away.
std::optional<int> ParseOptions(int argc, char** argv, Options* o) {
  bool seconds_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--version") {
      std::cout << tessera::tools::VersionLine("tessera-bench") << "\n";
      return 0;
    } else if (a == "--quick") {
      o->quick = true;
    } else if (a == "--seconds" && has_value) {
      char* end = nullptr;
      errno = 0;
      o->seconds = std::strtod(argv[++i], &end);
      if (errno != 0 || end == argv[i] || *end != '\0' || !(o->seconds >= 0.05) ||
          o->seconds > 60) {
        return Usage("--seconds takes a number from 0.05 to 60");
      }
      seconds_given = true;
    } else if (a == "--workload" && has_value) {
      o->workload = argv[++i];
      if (o->workload != "mix" && o->workload != "tur" && o->workload != "inquiry" &&
          o->workload != "res" && o->workload != "move") {
        return Usage("--workload takes mix, tur, inquiry, res or move");
      }
    } else if (a == "--serve-port" && has_value) {
      o->serve_port = argv[++i];
    } else {
      return Usage("unknown option or missing value: " + a);
    }
  }
  if (o->quick && !seconds_given) o->seconds = 0.1;
  return std::nullopt;
}

std::vector<Command> Workload(const std::string& name) {
  if (name == "tur") return {Command::kTestUnitReady};
  if (name == "inquiry") return {Command::kInquiry};
  if (name == "res") return {Command::kReadElementStatus};
  if (name == "move") return {Command::kMoveMedium};
  return {std::begin(kAllCommands), std::end(kAllCommands)};
}

std::string WorkloadText(const std::string& name) {
  if (name == "mix") {
    return "each TEST UNIT READY, INQUIRY, READ ELEMENT STATUS, MOVE MEDIUM in turn";
  }
  return std::string("each ") + CommandName(Workload(name).front()) + " only";
}

// Stops the run on SIGINT, SIGTERM or SIGHUP. The signals are blocked in
// every thread and taken by one thread here, so no handler is needed; the
// children unblock them again.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals_, sig);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    signal(SIGPIPE, SIG_IGN);
    waiter_ = std::thread([this] {
      int sig = 0;
      sigwait(&signals_, &sig);
      if (sig != SIGUSR1) {
        std::cerr << "tessera-bench: interrupted; stopping\n";
        stop_ = true;
      }
    });
  }
  ~StopSignals() {
    pthread_kill(waiter_.native_handle(), SIGUSR1);
    waiter_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const std::atomic<bool>& stop() const { return stop_; }

 private:
  sigset_t signals_;
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

class Benchmark {
 public:
  Benchmark(const Options& options, const std::atomic<bool>& stop)
      : options_(options), stop_(stop), moves_(VirtualLibraries().size()) {
    times_.measured = std::chrono::duration<double>(options.seconds);
    times_.warm_up = std::chrono::duration<double>(std::min(0.2, options.seconds / 3));
  }

  int Run() {
    BenchMachine machine(std::cerr);
    machine.SetTracing(false);
    std::cerr << "tessera-bench: starting the port server\n";
    PortServer server(machine);

    const std::size_t figures = std::size(kAllCommands) * 3 + 1 + 4 * std::size(kSenderCounts);
    std::vector<LatencyRow> rows = MeasureLatency(machine, server.scsi_port(), figures);
    Figures round_trip;
    if (!stop_) {
      Progress(figures, "(b) adapter alone");
      const Command sequence[] = {Command::kTestUnitReady};
      round_trip = Time(One(std::make_unique<AdapterRoundTrip>(server.scsi_port())), sequence);
    }

    std::vector<ScalingColumn> columns;
    for (bool tracing : {false, true}) {
      if (stop_) break;
      machine.SetTracing(tracing);
      if (server.Retrace() != tracing) {
        std::cerr << "tessera-bench: the port server did not switch tracing "
                  << (tracing ? "on" : "off") << "\n";
        return 1;
      }
      for (bool four : {false, true}) {
        columns.push_back(MeasureScaling(server, four, tracing, figures));
      }
    }
    if (stop_) return 130;

    std::cout << "tessera-bench: " << kPhysicalLibraries
              << " simulated libraries (8 drives, 25 slots, moves of 0 ms), "
              << VirtualLibraries().size() << " virtual libraries on one adapter; "
              << options_.seconds << " s per figure\n\n";
    PrintLatencyTable(std::cout, rows, round_trip);
    PrintScalingTable(std::cout, WorkloadText(options_.workload), columns);
    PrintTargets(std::cout, rows, columns);

    std::uint64_t errors = round_trip.errors;
    for (const LatencyRow& r : rows) errors += r.entry.errors + r.adapter.errors + r.direct.errors;
    for (const ScalingColumn& c : columns) {
      for (const Figures& f : c.by_senders) errors += f.errors;
    }
    if (errors > 0) {
      std::cout << errors
                << " commands failed; see the output files in the machine root "
                   "(kept with TESSERA_KEEP_MACHINE=1)\n";
      return 1;
    }
    return 0;
  }

 private:
  void Progress(std::size_t total, const std::string& what) {
    std::cerr << "[" << ++done_ << "/" << total << "] " << what << "\n";
  }

  Figures Time(std::vector<std::unique_ptr<CommandPath>> paths, std::span<const Command> sequence) {
    return Measure(paths, sequence, times_, stop_);
  }

  std::vector<LatencyRow> MeasureLatency(const BenchMachine& machine, unsigned scsi_port,
                                         std::size_t total) {
    emulation::EmulatorState entry_state;
    BuildDeviceTable(entry_state, machine.physical());
    entry_state.Changer = emulation::NewCdbxferChanger();
    const VirtualLibrary library = VirtualLibraries().front();
    MoveState& move = moves_[library.target_id];

    std::vector<LatencyRow> rows;
    for (Command command : kAllCommands) {
      if (stop_) break;
      LatencyRow row{command, {}, {}, {}};
      const Command sequence[] = {command};
      const std::string name = CommandName(command);
      Progress(total, name + ", (a) request entry");
      row.entry = Time(One(std::make_unique<EntryPath>(entry_state, library, move)), sequence);
      Progress(total, name + ", (b) virtual adapter");
      row.adapter = Time(One(std::make_unique<AdapterPath>(scsi_port, library, move)), sequence);
      Progress(total, name + ", (c) direct");
      row.direct = Time(
          One(std::make_unique<DirectPath>(machine.physical()[library.physical], library, move)),
          sequence);
      rows.push_back(row);
    }
    return rows;
  }

  ScalingColumn MeasureScaling(const PortServer& server, bool four, bool tracing,
                               std::size_t total) {
    ScalingColumn column;
    column.four_libraries = four;
    column.tracing = tracing;
    const std::vector<Command> sequence = Workload(options_.workload);
    for (std::size_t senders : kSenderCounts) {
      if (stop_) break;
      Progress(total, std::to_string(senders) + " sending, " +
                          (four ? "four physical libraries" : "one physical library") +
                          ", tracing " + (tracing ? "on" : "off"));
      std::vector<std::unique_ptr<CommandPath>> paths;
      for (const VirtualLibrary& v :
           four ? FourPhysicalLibraries(senders) : OnePhysicalLibrary(senders)) {
        paths.push_back(std::make_unique<AdapterPath>(server.scsi_port(), v, moves_[v.target_id]));
      }
      column.by_senders.push_back(Time(std::move(paths), sequence));
    }
    return column;
  }

  static std::vector<std::unique_ptr<CommandPath>> One(std::unique_ptr<CommandPath> path) {
    std::vector<std::unique_ptr<CommandPath>> paths;
    paths.push_back(std::move(path));
    return paths;
  }

  const Options options_;
  const std::atomic<bool>& stop_;
  RunTimes times_;
  std::vector<MoveState> moves_;  // by SCSI id
  std::size_t done_ = 0;
};

}  // namespace
}  // namespace tessera::bench

int main(int argc, char** argv) {
  using namespace tessera::bench;
  Options options;
  if (std::optional<int> code = ParseOptions(argc, argv, &options)) return *code;
  try {
    if (options.serve_port) return ServePort(*options.serve_port);
    StopSignals signals;
    Benchmark benchmark(options, signals.stop());
    return benchmark.Run();
  } catch (const std::exception& e) {
    std::cerr << "tessera-bench: " << e.what() << "\n";
    return 1;
  }
}
