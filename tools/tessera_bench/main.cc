// tessera-bench: how fast commands travel to a virtual changer, against the
// physical library straight, and how throughput grows with more virtual
// libraries sending at once.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "cli/version.h"
#include "emulation/emulator_state.h"
#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/bridge_figures.h"
#include "tools/tessera_bench/command_paths.h"
#include "tools/tessera_bench/cpu_pinning.h"
#include "tools/tessera_bench/library_layout.h"
#include "tools/tessera_bench/measurement.h"
#include "tools/tessera_bench/pacing_table.h"
#include "tools/tessera_bench/port_server.h"
#include "tools/tessera_bench/question_latency.h"
#include "tools/tessera_bench/reload_figures.h"
#include "tools/tessera_bench/report.h"
#include "tools/tessera_bench/scaling_table.h"
#include "tools/tessera_bench/startup_figures.h"
#include "tools/tessera_bench/store_figures.h"

namespace tessera::bench {
namespace {

constexpr char kDescription[] = "Measures the request path of the virtual changers.";

constexpr char kHelp[] =
    R"(Measures TEST UNIT READY, INQUIRY, READ ELEMENT STATUS and MOVE MEDIUM on
simulated tape libraries:
  (a) at the request entry, called in this process;
  (b) from a host through the virtual adapter, the driver daemon and a
      request worker of another process (the tape engine's part);
  (c) from the same host straight to the physical library through the raw
      SCSI command library;
with commands per second, median and 99th-percentile latency, and the
ratios (b)/(c), first on libraries that answer at once (moves of 0 ms).
There it also counts, per command, the context switches and system calls
of the host's sending thread, the driver daemon, the tape engine and the
library, and the commands that reached the physical library; TEST UNIT
READY and INQUIRY again with every process on one CPU; then the
throughput of (b) with 1, 2, 4 and 8 virtual libraries sending at once, all
on one physical library and spread over four, tracing off and on.
Then the paced figures: TEST UNIT READY and INQUIRY on (b) and (c) with
pauses of 0, 20, 200, 1000 and 5000 us after each command (median, 99th
percentile, and the CPU of the host, the driver daemon and the tape
engine per command), and the throughput of 1, 8 and 12 senders for each
command alone; both with every CPU and with every process on four.
Then the same libraries start again with changer-sim's latency model
(--latency realistic,move=200ms: TEST UNIT READY 1 ms, READ ELEMENT STATUS
20 ms + 0.05 ms per element, ...) for (b)/(c) of each command and the
throughput of 8 virtual libraries of one physical library against one
sender. The summary prints every target as met or MISSED with its figure:
  - READ ELEMENT STATUS (b)/(c) median at most 1.5, and at most one
    physical command per virtual READ ELEMENT STATUS (all element types);
  - TEST UNIT READY and INQUIRY (b)/(c) median at most 2.5, and at most
    5.6 (as before) with every process on one CPU;
  - per TEST UNIT READY at most 8 context switches and 25 system calls,
    host + driver daemon + tape engine;
  - 8 senders on four physical libraries at least 3 times one, on one
    physical library at least one;
  - paced: (b)/(c) at most 2 (median and 99th percentile) at every pause,
    CPU per command (b)/(c) at most 3; TEST UNIT READY alone, 8 senders at
    least 1 times one on one physical library and 2.5 times on four, 12
    at least 0.95 of 8; each unpinned and on four CPUs;
  - realistic library: (b)/(c) at most 1.05 for every command; 8 virtual
    libraries of one physical library at least the throughput of one
    sender, and at least 0.97 of one sender straight to the library.

Everything runs on a machine of its own: a new machine root in the
temporary directory ($TMPDIR), four changer-sim libraries and the vhbadrv
driver service, all stopped and removed at the end (the root is kept when
TESSERA_KEEP_MACHINE is set). changer-sim and vhbadrv are taken from the
directory of this program. Waits of the system (such as the 2000 ms of a
port disconnect) and the latency model follow $TESSERA_TIME_SCALE.

System calls are counted with a perf counter on the raw_syscalls:sys_enter
tracepoint per thread (root or CAP_PERFMON); without it they show as "-".

Progress goes to standard error, the tables to standard output. Exit status:
0 when every command succeeded (targets missed or not), 1 when a command
failed or the machine could not be set up, 2 for bad arguments, 130 when
interrupted.

Internal: --serve-port ADDRESSES --layout LAYOUT runs the worker side of the
virtual adapter; the benchmark starts it itself.
)";

// Benchmark::Run turns the section switches into what is measured; ParseOptions rejects the pairs
// that contradict each other. `seconds` starts as the default of a full run and is replaced for
// quick or scaling runs unless the user gave a value.
struct Options {
  double seconds = 1.5;
  bool quick = false;
  bool realistic_only = false;
  bool fast_only = false;
  bool scaling = false;
  bool edges_only = false;
  bool pacing = false;
  std::string workload = "mix";
  std::optional<std::string> serve_port;
  std::string layout;
};

// Returns an exit code when the program should end right away.
std::optional<int> ParseOptions(int argc, char** argv, Options* o) {
  CLI::App app("", "tessera-bench");
  tessera::tools::ConfigureApp(app, kDescription);
  app.footer(kHelp);
  // The option object is kept because its count tells later whether the value came from the user
  // or is the default.
  CLI::Option* seconds =
      app.add_option("--seconds", o->seconds,
                     "Measured time of each figure (default 1.5, 0.3 with --scaling)")
          ->check(CLI::Range(0.05, 60.0))
          ->type_name("S");
  app.add_flag("--quick", o->quick, "A short run for a smoke test: 0.1 s per figure");
  CLI::Option* realistic = app.add_flag("--realistic", o->realistic_only,
                                        "Only the figures against the realistic library");
  CLI::Option* fast =
      app.add_flag("--no-realistic", o->fast_only, "Only the figures on libraries without latency");
  CLI::Option* scaling = app.add_flag(
      "--scaling", o->scaling,
      "The scaling table instead: READ ELEMENT STATUS and MOVE MEDIUM on libraries of 20, 200 "
      "and 2000 slots and 4, 16 and 32 drives split into 2 and 12 virtual libraries, with the "
      "memory of the tape engine and the driver daemon under load");
  CLI::Option* edges = app.add_flag(
      "--bridge-and-startup", o->edges_only,
      "Only the SCSI generic bridge's figures and the tape engine's start-up");
  CLI::Option* pacing = app.add_flag(
      "--pacing", o->pacing,
      "Only the paced figures (TEST UNIT READY and INQUIRY with pauses of 0 to 5000 us, with "
      "the CPU per command) and the throughput of each workload, unpinned and on 4 CPUs");
  // Each pair is stated once, since an exclusion works both ways in CLI11. --no-realistic together
  // with --pacing stays allowed; Run looks at `pacing` first, so that one decides.
  realistic->excludes(fast)->excludes(scaling)->excludes(edges)->excludes(pacing);
  fast->excludes(edges);
  scaling->excludes(edges);
  edges->excludes(pacing);
  fast->excludes(scaling);
  scaling->excludes(pacing);
  app.add_option("--workload", o->workload,
                 "What each sender sends in the throughput table: mix (the four commands in "
                 "turn, the default), tur, inquiry, res or move")
      ->check(CLI::IsMember({"mix", "tur", "inquiry", "res", "move"}))
      ->type_name("W");
  // The worker side of the virtual adapter, which the benchmark starts itself.
  app.add_option("--serve-port", o->serve_port)->group("");
  // An empty group name keeps an option out of the help text. The worker process gets the layout
  // together with the addresses.
  app.add_option("--layout", o->layout)->group("");
  if (std::optional<int> usage = tessera::tools::ParseCommandLine(
          app, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr)) {
    return usage;
  }
  const bool seconds_given = seconds->count() > 0;
  // A --seconds from the user wins over all of this. Otherwise --quick gives 0.1 s, or 0.05 s with
  // --scaling; --scaling alone gives 0.3 s on the next line, and a plain run keeps 1.5 s.
  if (o->quick && !seconds_given) o->seconds = o->scaling ? 0.05 : 0.1;
  if (o->scaling && !seconds_given && !o->quick) o->seconds = 0.3;
  return std::nullopt;
}

std::vector<Command> Workload(const std::string& name) {
  if (name == "tur") return {Command::kTestUnitReady};
  if (name == "inquiry") return {Command::kInquiry};
  if (name == "res") return {Command::kReadElementStatus};
  if (name == "move") return {Command::kMoveMedium};
  // Reached by "mix", the one other name that the check on --workload lets through.
  return {std::begin(kAllCommands), std::end(kAllCommands)};
}

std::string WorkloadText(const std::string& name) {
  if (name == "mix") {
    return "each TEST UNIT READY, INQUIRY, READ ELEMENT STATUS, MOVE MEDIUM in turn";
  }
  // `front()` is enough, as each name but "mix" yields exactly one command.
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
    // Has to happen before other threads start: a thread inherits the mask of its creator, and one
    // that left SIGINT unblocked could be chosen for delivery and end the process by the default
    // action.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    waiter_ = std::thread([this] {
      int sig = 0;
      // Takes one signal and ends. SIGUSR1 is the destructor's wake-up and must not set the flag;
      // the other three do, and the measuring loops poll it between figures.
      sigwait(&signals_, &sig);
      if (sig != SIGUSR1) {
        std::cerr << "tessera-bench: interrupted; stopping\n";
        stop_ = true;
      }
    });
  }
  ~StopSignals() {
    // Aimed at the thread, the signal stays pending if sigwait has not been reached yet, so the
    // wake-up cannot be lost. If an interrupt has already ended the thread, it is still joinable,
    // so its handle remains valid until the join.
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

// The latency model of the realistic section: changer-sim's realistic
// profile with moves shortened, so that a figure holds several of them
// (a longer move only brings (b)/(c) closer to 1).
constexpr char kRealisticLatency[] = "realistic,move=200ms";

// The realistic throughput's workload: what many hosts send at once.
constexpr Command kStatusCommands[] = {Command::kTestUnitReady, Command::kInquiry,
                                       Command::kReadElementStatus};

// Runs the chosen sections one after another and prints their tables afterwards. The fast, the
// paced and the realistic section each build a machine and a port server of their own and tear
// them down on return. What outlives a section is the collected figures; moves_ describes the
// current machine and is reset with each new one.
class Benchmark {
 public:
  Benchmark(const Options& options, const std::atomic<bool>& stop)
      : options_(options), stop_(stop) {
    times_.measured = std::chrono::duration<double>(options.seconds);
    // A third of the measured time, capped at 0.2 s: 1.5 s gives 0.2 s, 0.3 s gives 0.1 s.
    times_.warm_up = std::chrono::duration<double>(std::min(0.2, options.seconds / 3));
  }

  // The scaling and pacing modes return early with their own output. The rest measures first and
  // prints last, so an interrupted run ends with 130 and puts no tables on standard output. A
  // section that is stopped returns normally with partial results, which is why `stop_` is tested
  // again before the printing starts.
  int Run() {
    if (options_.scaling)
      return RunScalingTable(times_, options_.quick, stop_, std::cout, std::cerr);
    if (options_.pacing) return RunPacingOnly();
    // By default all three are on. --no-realistic leaves fast and edges, --realistic leaves
    // realistic alone, and --bridge-and-startup leaves edges alone.
    const bool fast = !options_.realistic_only && !options_.edges_only;
    const bool realistic = !options_.fast_only && !options_.edges_only;
    const bool edges = !options_.realistic_only;
    total_ = (fast ? std::size(kAllCommands) * 5 + 1 + 4 + 4 * std::size(kSenderCounts) : 0) +
             (realistic ? std::size(kAllCommands) * 2 + 3 : 0);
    std::vector<LatencyRow> rows, one_cpu_rows, realistic_rows;
    std::vector<CountRow> counts;
    std::vector<ScalingColumn> columns;
    Figures round_trip;
    RealisticThroughput throughput;
    std::string syscalls_note = ThreadCounters::why_no_syscalls();

    // A nonzero return means that tracing could not be switched; a stop returns 0 and is caught by
    // the next line.
    if (fast && RunFast(&rows, &one_cpu_rows, &round_trip, &counts, &columns) != 0) return 1;
    if (stop_) return 130;
    ReloadFigures reload;
    std::vector<StoreFigures> store;
    if (fast) {
      reload = MeasureReloads(options_.quick ? 5 : 100, options_.seconds, stop_, std::cerr);
      if (stop_) return 130;
      store = MeasureStoreChecks(options_.quick ? 5 : 200, std::cerr);
    }
    BridgeFigures bridge;
    std::vector<StartupCase> startup;
    if (edges) {
      bridge = MeasureBridge(options_.quick, stop_, std::cerr);
      if (stop_) return 130;
      startup = MeasureStartup(stop_, std::cerr);
      if (stop_) return 130;
    }
    if (realistic && RunRealistic(&realistic_rows, &throughput) != 0) return 1;
    if (stop_) return 130;

    // Built again for the heading, as the machines that carried a layout are gone by now.
    const Layout layout = StandardLayout();
    std::cout << "tessera-bench: " << layout.libraries.size()
              << " simulated libraries (8 drives, 25 slots), " << VirtualLibraries(layout).size()
              << " virtual libraries on one adapter; " << options_.seconds << " s per figure; "
              << std::thread::hardware_concurrency() << " cores\n\n";
    if (fast) {
      PrintLatencyTable(std::cout,
                        "One sender (virtual library 0 on physical library 0), moves of 0 ms, "
                        "tracing off",
                        rows, &round_trip);
      PrintLatencyTable(std::cout, "The same, with every process on one CPU", one_cpu_rows, nullptr,
                        false);
      PrintCountTable(std::cout, counts, syscalls_note);
      PrintPacingTables(std::cout, pacing_);
      PrintScalingTable(std::cout, WorkloadText(options_.workload), columns);
      PrintReloadFigures(std::cout, reload);
      PrintStoreFigures(std::cout, store);
    }
    if (realistic) {
      PrintLatencyTable(std::cout,
                        std::string("Against a realistic library (changer-sim --latency ") +
                            kRealisticLatency + "), one sender, tracing off",
                        realistic_rows, nullptr, false);
      PrintRealisticThroughput(
          std::cout, "each TEST UNIT READY, INQUIRY, READ ELEMENT STATUS in turn", throughput);
      PrintQuestionLatency(std::cout, std::string("changer-sim --latency ") + kRealisticLatency,
                           questions_);
    }
    if (edges) {
      PrintBridgeFigures(std::cout, bridge);
      PrintStartupFigures(std::cout, startup);
    }
    // Called whichever sections ran: the rows of a skipped section are simply empty. The realistic
    // throughput is a plain struct that cannot show this, so a null pointer further down says it
    // was not taken.
    std::vector<Verdict> verdicts = FastTargets(rows, one_cpu_rows, counts, columns);
    if (edges) {
      for (Verdict& v : BridgeTargets(bridge)) verdicts.push_back(std::move(v));
      for (Verdict& v : StartupTargets(startup)) verdicts.push_back(std::move(v));
    }
    for (Verdict& v : PacingTargets(pacing_)) verdicts.push_back(std::move(v));
    for (Verdict& v : RealisticTargets(realistic_rows, realistic ? &throughput : nullptr)) {
      verdicts.push_back(std::move(v));
    }
    PrintVerdicts(std::cout, verdicts);

    std::uint64_t errors = static_cast<std::uint64_t>(bridge.errors) + reload.errors + round_trip.errors + throughput.one_adapter.errors +
                           throughput.eight_adapter.errors + throughput.one_direct.errors;
    for (const auto* list : {&rows, &one_cpu_rows, &realistic_rows}) {
      for (const LatencyRow& r : *list)
        errors += r.entry.errors + r.adapter.errors + r.direct.errors;
    }
    for (const CountRow& c : counts) errors += c.adapter.errors + c.direct.errors;
    errors += PacingErrors();
    for (const ScalingColumn& c : columns) {
      for (const Figures& f : c.by_senders) errors += f.errors;
    }
    errors += QuestionLatencyErrors(questions_);
    if (errors > 0) {
      std::cout << errors
                << " commands failed; see the output files in the machine root "
                   "(kept with TESSERA_KEEP_MACHINE=1)\n";
      return 1;
    }
    return 0;
  }

 private:
  // The simulated library without latency: the three paths, the counters,
  // throughput as senders are added, tracing off and on.
  int RunFast(std::vector<LatencyRow>* rows, std::vector<LatencyRow>* one_cpu_rows,
              Figures* round_trip, std::vector<CountRow>* counts,
              std::vector<ScalingColumn>* columns) {
    MachineOptions options;
    // Library 1 keeps a command log for the counters; library 0 has the
    // latency figures, undisturbed by it.
    options.logged = {kCountedLibrary};
    // Declared before the server, so destruction goes the other way round: the port server ends
    // first, while the machine it works on is still there.
    BenchMachine machine(std::cerr, options);
    // Set before the server starts, so that the latency, counter and paced figures are all taken
    // with tracing off.
    machine.SetTracing(false);
    std::cerr << "tessera-bench: starting the port server\n";
    PortServer server(machine);
    // A new machine has each cartridge in its slot, which is what a default MoveState says. The
    // vector is indexed by SCSI id; the ids run from 0 without gaps, so the number of virtual
    // libraries is the right size.
    moves_.assign(VirtualLibraries(machine.layout()).size(), MoveState{});

    *rows = MeasureLatency(machine, server.scsi_port(), true);
    *one_cpu_rows = MeasureOneCpu(machine, server);
    if (!stop_) {
      Progress("(b) adapter alone");
      // AdapterRoundTrip ignores the command it is given; the sequence is here because Measure
      // takes one.
      const Command sequence[] = {Command::kTestUnitReady};
      *round_trip = Time(One(std::make_unique<AdapterRoundTrip>(server.scsi_port())), sequence);
    }
    *counts = MeasureCounts(machine, server);
    // Has to come before the loop below, which ends with tracing on.
    if (!stop_) pacing_ = MeasurePacing(machine, server, moves_, times_, stop_, std::cerr);

    for (bool tracing : {false, true}) {
      if (stop_) break;
      machine.SetTracing(tracing);
      // The running server is asked to take over the new setting, and its answer is compared with
      // what was wanted. Going on after a mismatch would put figures under the wrong tracing
      // label.
      if (server.Retrace() != tracing) {
        std::cerr << "tessera-bench: the port server did not switch tracing "
                  << (tracing ? "on" : "off") << "\n";
        return 1;
      }
      // Gives four columns in a fixed order: one library and four libraries with tracing off, then
      // the same pair with tracing on.
      for (bool four : {false, true}) {
        columns->push_back(MeasureScaling(machine, server, four, tracing));
      }
    }
    return 0;
  }

  // The paced figures and the throughput by workload alone.
  int RunPacingOnly() {
    BenchMachine machine(std::cerr, MachineOptions{});
    machine.SetTracing(false);
    PortServer server(machine);
    moves_.assign(VirtualLibraries(machine.layout()).size(), MoveState{});
    pacing_ = MeasurePacing(machine, server, moves_, times_, stop_, std::cerr);
    // Tested before printing, since a stopped run may hold an incomplete table.
    if (stop_) return 130;
    std::cout << "tessera-bench --pacing: " << options_.seconds << " s per figure; "
              << std::thread::hardware_concurrency() << " cores\n\n";
    PrintPacingTables(std::cout, pacing_);
    PrintVerdicts(std::cout, PacingTargets(pacing_));
    if (const std::uint64_t errors = PacingErrors(); errors > 0) {
      std::cout << errors << " commands failed\n";
      return 1;
    }
    return 0;
  }

  // Adds up both paths of each pause, and each sender count in both columns of each workload. Run
  // and RunPacingOnly share it, so their exit codes rest on the same failures.
  std::uint64_t PacingErrors() const {
    std::uint64_t errors = 0;
    for (const PacingRow& r : pacing_.rows) errors += r.adapter.errors + r.direct.errors;
    for (const WorkloadRow& r : pacing_.workloads) {
      for (const auto* column : {&r.one_library, &r.four_libraries}) {
        for (const Figures& f : *column) errors += f.errors;
      }
    }
    return errors;
  }

  // The same libraries, each with changer-sim's latency model.
  int RunRealistic(std::vector<LatencyRow>* rows, RealisticThroughput* t) {
    MachineOptions options;
    options.latency = kRealisticLatency;
    std::cerr << "tessera-bench: a machine with realistic libraries\n";
    BenchMachine machine(std::cerr, options);
    machine.SetTracing(false);
    PortServer server(machine);
    moves_.assign(VirtualLibraries(machine.layout()).size(), MoveState{});
    *rows = MeasureLatency(machine, server.scsi_port(), false);
    // A stop is not an error here; Run tests the flag right after the return and ends with 130.
    if (stop_) return 0;
    questions_ = MeasureQuestionLatency(machine, moves_, times_, stop_, std::cerr);
    if (stop_) return 0;

    // Every figure sends the same commands, about twice the figure time for
    // eight senders kept busy at the library.
    double cycle_us = 0;
    // Sums the time one sender needs for one round of the status commands, from the medians just
    // taken. Moves are left out because the throughput runs below send none.
    for (const LatencyRow& r : *rows) {
      if (r.command != Command::kMoveMedium) cycle_us += r.adapter.median_us;
    }
    // The factor 2e6 makes twice the figure time in microseconds. With 1.5 s and a round of 25000
    // us, 3000000 / (25000 * 8) gives 15 rounds, so 45 commands per sender and 360 in all. The max
    // here keeps the divisor at 1 or more; the one in the next statement keeps at least one whole
    // round.
    const double cycles = options_.seconds * 2e6 / std::max(1.0, cycle_us * kMaxSenders);
    const std::size_t per_sender =
        std::size(kStatusCommands) * static_cast<std::size_t>(std::max(1.0, std::round(cycles)));
    // The single-sender runs send as many commands as the eight senders together, so the three
    // figures compare equal work.
    const std::size_t all = per_sender * kMaxSenders;

    const Layout& layout = machine.layout();
    const VirtualLibrary first = VirtualLibraries(layout).front();
    Progress("realistic throughput, (b) 1 sender");
    t->one_adapter = MeasureCount(
        One(std::make_unique<AdapterPath>(server.scsi_port(), first, moves_[first.target_id])),
        kStatusCommands, all, stop_);
    Progress("realistic throughput, (b) 8 senders");
    std::vector<std::unique_ptr<CommandPath>> paths;
    for (const VirtualLibrary& v : OnePhysicalLibrary(layout, kMaxSenders)) {
      // Each sender gets its own connection and its own MoveState entry, because a path and its
      // state belong to one thread at a time.
      paths.push_back(std::make_unique<AdapterPath>(server.scsi_port(), v, moves_[v.target_id]));
    }
    t->eight_adapter = MeasureCount(paths, kStatusCommands, per_sender, stop_);
    Progress("realistic throughput, (c) 1 sender");
    // Index 0 fits because ids are given out library by library, so the first virtual library lies
    // on the first physical one. It is the library of the single-sender figure on (b), which makes
    // the two comparable.
    t->one_direct = MeasureCount(
        One(std::make_unique<DirectPath>(machine.physical()[0], first, moves_[first.target_id])),
        kStatusCommands, all, stop_);
    return 0;
  }

  void Progress(const std::string& what) {
    // The number rises before it is printed, so the first line shows 1; it goes on counting across
    // the sections of a run.
    std::cerr << "[" << ++done_ << "/" << total_ << "] " << what << "\n";
  }

  // Owns the paths for the length of one figure, so adapter connections are closed on return,
  // before the next figure opens its own.
  Figures Time(std::vector<std::unique_ptr<CommandPath>> paths, std::span<const Command> sequence) {
    return Measure(paths, sequence, times_, stop_);
  }

  std::vector<LatencyRow> MeasureLatency(const BenchMachine& machine, unsigned scsi_port,
                                         bool with_entry) {
    emulation::EmulatorState entry_state;
    BuildDeviceTable(machine.layout(), entry_state, machine.physical());
    // BuildDeviceTable does not touch the changer, so it is supplied here. The state is declared
    // outside the loop because each EntryPath keeps a reference to it.
    entry_state.Changer = emulation::NewCdbxferChanger();
    const VirtualLibrary library = VirtualLibraries(machine.layout()).front();
    // One flag for all three paths: an odd number of moves on one of them leaves the cartridge in
    // the drive, and the next path has to go on from there.
    MoveState& move = moves_[library.target_id];

    std::vector<LatencyRow> rows;
    for (Command command : kAllCommands) {
      if (stop_) break;
      LatencyRow row{command, {}, {}, {}};
      const Command sequence[] = {command};
      const std::string name = CommandName(command);
      if (with_entry) {
        Progress(name + ", (a) request entry");
        row.entry = Time(One(std::make_unique<EntryPath>(entry_state, library, move)), sequence);
      }
      // Against the realistic library a move takes a fifth of a second:
      // twice the time gives the median a few more of them.
      RunTimes times = times_;
      if (!with_entry && command == Command::kMoveMedium) times.measured *= 2;
      Progress(name + ", (b) virtual adapter");
      row.adapter = Measure(One(std::make_unique<AdapterPath>(scsi_port, library, move)), sequence,
                            times, stop_);
      Progress(name + ", (c) direct");
      row.direct = Measure(
          One(std::make_unique<DirectPath>(machine.physical()[library.physical], library, move)),
          sequence, times, stop_);
      rows.push_back(row);
    }
    return rows;
  }

  // TEST UNIT READY and INQUIRY on (b) and (c) with the benchmark, the
  // simulators, the driver daemon and the tape engine sharing one CPU.
  std::vector<LatencyRow> MeasureOneCpu(const BenchMachine& machine, const PortServer& server) {
    // The benchmark itself is in the list, since its sending thread is one of the parties that
    // have to share the CPU. The loop adds the simulators of all libraries, including those that
    // get no command here.
    std::vector<pid_t> processes = {getpid(), machine.driver_pid(), server.pid()};
    for (std::size_t k = 0; k < machine.layout().libraries.size(); ++k) {
      processes.push_back(machine.simulator_pid(k));
    }
    const VirtualLibrary library = VirtualLibraries(machine.layout()).front();
    MoveState& move = moves_[library.target_id];
    std::vector<LatencyRow> rows;
    // Pinned before the paths are made, so threads started for the measurement inherit the mask.
    // The return destroys the object and gives the old masks back before the counters and the
    // throughput are measured.
    PinnedCpus pinned(processes, 1);
    for (Command command : {Command::kTestUnitReady, Command::kInquiry}) {
      if (stop_) break;
      LatencyRow row{command, {}, {}, {}};
      const Command sequence[] = {command};
      const std::string name = CommandName(command);
      Progress(name + ", (b) on one CPU");
      row.adapter =
          Time(One(std::make_unique<AdapterPath>(server.scsi_port(), library, move)), sequence);
      Progress(name + ", (c) on one CPU");
      row.direct = Time(
          One(std::make_unique<DirectPath>(machine.physical()[library.physical], library, move)),
          sequence);
      rows.push_back(row);
    }
    return rows;
  }

  std::vector<CountRow> MeasureCounts(const BenchMachine& machine, const PortServer& server) {
    const std::vector<VirtualLibrary> all = VirtualLibraries(machine.layout());
    VirtualLibrary counted;
    // Finds the first virtual library on the physical library that keeps a command log. In the
    // standard layout physical library 0 has ids 0 to 7, so this ends at id 8.
    for (const VirtualLibrary& v : all) {
      if (v.physical == kCountedLibrary) {
        counted = v;
        break;
      }
    }
    MoveState& move = moves_[counted.target_id];
    CountedProcesses adapter;
    adapter.driver = machine.driver_pid();
    adapter.engine = server.pid();
    adapter.library = machine.simulator_pid(kCountedLibrary);
    adapter.command_log = machine.CommandLog(kCountedLibrary);
    CountedProcesses direct = adapter;
    // A direct command passes neither the driver daemon nor the port server, so just the library
    // and its log stay in the count.
    direct.driver = direct.engine = -1;
    const std::size_t most = options_.quick ? 100 : 2000;
    const auto at_most = times_.measured;

    std::vector<CountRow> rows;
    for (Command command : kAllCommands) {
      if (stop_) break;
      CountRow row{command, {}, {}};
      Progress(std::string(CommandName(command)) + ", counters of (b) and (c)");
      // Built before CountCommand begins, so opening the connection adds nothing to the counts.
      AdapterPath b(server.scsi_port(), counted, move);
      row.adapter = CountCommand(b, command, adapter, most, at_most, stop_);
      DirectPath c(machine.physical()[kCountedLibrary], counted, move);
      row.direct = CountCommand(c, command, direct, most, at_most, stop_);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Makes one column of the throughput table: the same workload with a growing number of senders,
  // each on a virtual library of its own. A stop ends it with fewer entries than sender counts,
  // and Run returns before such a column is printed.
  ScalingColumn MeasureScaling(const BenchMachine& machine, const PortServer& server, bool four,
                               bool tracing) {
    ScalingColumn column;
    column.four_libraries = four;
    column.tracing = tracing;
    const std::vector<Command> sequence = Workload(options_.workload);
    for (std::size_t senders : kSenderCounts) {
      if (stop_) break;
      Progress(std::to_string(senders) + " sending, " +
               (four ? "four physical libraries" : "one physical library") + ", tracing " +
               (tracing ? "on" : "off"));
      std::vector<std::unique_ptr<CommandPath>> paths;
      // Two senders, for example, use ids 0 and 8 when spread over four libraries, and ids 0 and 1
      // on a single one.
      for (const VirtualLibrary& v : four ? FourPhysicalLibraries(machine.layout(), senders)
                                          : OnePhysicalLibrary(machine.layout(), senders)) {
        paths.push_back(std::make_unique<AdapterPath>(server.scsi_port(), v, moves_[v.target_id]));
      }
      column.by_senders.push_back(Time(std::move(paths), sequence));
    }
    return column;
  }

  // A braced list would have to copy its element, which a unique_ptr does not allow, so the vector
  // of one path is filled with push_back.
  static std::vector<std::unique_ptr<CommandPath>> One(std::unique_ptr<CommandPath> path) {
    std::vector<std::unique_ptr<CommandPath>> paths;
    paths.push_back(std::move(path));
    return paths;
  }

  QuestionLatency questions_;  // of the realistic machine
  static constexpr std::size_t kCountedLibrary = 1;

  const Options options_;
  // Refers to the flag inside StopSignals, which therefore has to outlive this object; main
  // declares it first.
  const std::atomic<bool>& stop_;
  RunTimes times_;
  // Paths hold references into this vector, so it may be reassigned only while no path exists.
  // Each section does that before it builds its first path.
  std::vector<MoveState> moves_;  // by SCSI id, of the machine running
  PacingResults pacing_;
  std::size_t done_ = 0;
  std::size_t total_ = 0;
};

}  // namespace
}  // namespace tessera::bench

int main(int argc, char** argv) {
  using namespace tessera::bench;
  Options options;
  if (std::optional<int> code = ParseOptions(argc, argv, &options)) return *code;
  try {
    // The worker branches off before StopSignals is made, so that process neither blocks the stop
    // signals here nor starts the waiting thread.
    if (options.serve_port) return ServePort(*options.serve_port, options.layout);
    // Comes before the benchmark, so threads started later inherit the blocked signals, and is
    // destroyed after it.
    StopSignals signals;
    Benchmark benchmark(options, signals.stop());
    return benchmark.Run();
  } catch (const std::exception& e) {
    // Catching the exception guarantees that the stack is unwound, so the destructors of the
    // machine and the server have run before the message appears; an uncaught one may end the
    // process without them.
    std::cerr << "tessera-bench: " << e.what() << "\n";
    return 1;
  }
}
