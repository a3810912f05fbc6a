/*
 * Turns finished measurements into text tables and into verdicts against fixed limits; it measures
 * nothing itself. The printing functions take rows or columns and write them out, while the two
 * target functions look up the figures they need in the same data and build a list of verdicts,
 * which PrintVerdicts prints and sums up as one bool. A figure that was not taken travels as an
 * empty optional or a null pointer, so it ends up as "-" or "not measured in this run" and not as
 * a failure.
 */
#include "tools/tessera_bench/report.h"

#include <cmath>
#include <cstdio>

namespace tessera::bench {
namespace {

constexpr double kMaxVirtualToDirect = 2.5;
constexpr double kMaxStatusVirtualToDirect = 1.5;
constexpr double kMaxPhysicalPerStatus = 1.0;
// This limit and the one for system calls apply to the sum over the sending thread, the driver and
// the engine; the simulated library is left out.
constexpr double kMaxSwitchesPerTur = 8;
// With every process on one CPU: no worse than the adapter path was before
// the work on the driver's wake-ups (5.6 times the direct path).
constexpr double kMaxOneCpu = 5.6;
constexpr double kMaxSyscallsPerTur = 25;
// The gains compare the largest sender count with a single sender. On one library 1.0 only asks
// that more senders do not lower the total rate.
constexpr double kMinFourLibraryGain = 3.0;
constexpr double kMinOneLibraryGain = 1.0;
constexpr double kMaxRealisticVirtualToDirect = 1.05;
// Against the library's own rate, as one direct sender reaches it: the
// service times vary by a few percent from run to run.
constexpr double kMinRealisticOfDirect = 0.97;

// The three doubles are passed whatever the format uses, and printf ignores surplus arguments. The
// format may therefore hold up to three floating-point conversions and no other kind. Text beyond
// 127 characters is cut.
std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

std::string TrimRight(std::string line) {
  // For a line of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
  // whole line is erased as intended.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// A missing or zero divisor gives 0, which the tables show as 0.00x. Verdicts that must tell "no
// figure" from 0 check the divisor themselves and do not use this.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Targets are judged on the figure as printed (two decimals).
double Rounded(double ratio) { return std::round(ratio * 100) / 100; }

void PrintPath(std::ostream& out, const char* command, const char* path, const Figures& f) {
  char line[160];
  std::snprintf(line, sizeof line, "%-20s %-22s %10.0f %11.1f %11.1f", command, path, f.per_second,
                f.median_us, f.p99_us);
  out << line;
  if (f.errors > 0) out << "   (" << f.errors << " failed)";
  out << "\n";
}

// Null means that this combination was not measured; callers have to check. The pointer leads into
// the caller's span and lives only as long as that data.
const ScalingColumn* Find(std::span<const ScalingColumn> columns, bool four, bool tracing) {
  for (const ScalingColumn& c : columns) {
    if (c.four_libraries == four && c.tracing == tracing) return &c;
  }
  return nullptr;
}

std::string Optional(const std::optional<double>& v, const char* format = "%.1f") {
  return v ? Format(format, *v) : std::string("-");
}

const LatencyRow* FindRow(std::span<const LatencyRow> rows, Command command) {
  for (const LatencyRow& r : rows) {
    if (r.command == command) return &r;
  }
  return nullptr;
}

// Without a figure, `met` stays empty and the verdict reads as not measured. With a limit of 2.5,
// a figure of 2.504 is shown as 2.50 and met, while 2.506 becomes 2.51 and is missed. The test for
// more than 0 uses the raw figure, so 0.003 is met although it prints as 0.00.
Verdict AtMost(const std::string& what, std::optional<double> figure, double limit,
               const char* unit) {
  Verdict v{what, "-", Format("at most %g", limit) + unit, std::nullopt};
  if (figure) {
    const double shown = Rounded(*figure);
    v.figure = Format("%.2f", shown) + unit;
    // A ratio far below the limit rounds to 0.00 and is still met; only no
    // figure at all (0) is not.
    v.met = *figure > 0 && shown <= limit;
  }
  return v;
}

Verdict AtLeast(const std::string& what, std::optional<double> figure, double limit) {
  Verdict v{what, "-", Format("at least %gx", limit), std::nullopt};
  if (figure) {
    const double shown = Rounded(*figure);
    v.figure = Format("%.2fx", shown);
    v.met = shown >= limit;
  }
  return v;
}

// Both medians must be positive. A path that gave no median would otherwise turn into a ratio of 0
// or a division by zero, and the target would be judged instead of reported as not measured.
std::optional<double> MedianRatio(std::span<const LatencyRow> rows, Command command) {
  const LatencyRow* r = FindRow(rows, command);
  if (r == nullptr || r->adapter.median_us <= 0 || r->direct.median_us <= 0) return std::nullopt;
  return r->adapter.median_us / r->direct.median_us;
}

}  // namespace

// A null `round_trip` leaves out the last line and its explanation. Without the entry path, the
// adapter line takes over the command's name, so that each group still starts with it.
void PrintLatencyTable(std::ostream& out, const std::string& title,
                       std::span<const LatencyRow> rows, const Figures* round_trip,
                       bool with_entry) {
  out << title << "\n\n";
  char head[160];
  std::snprintf(head, sizeof head, "%-20s %-22s %10s %11s %11s", "command", "path", "cmds/s",
                "median us", "p99 us");
  out << head << "\n";
  for (const LatencyRow& r : rows) {
    if (with_entry) PrintPath(out, CommandName(r.command), "(a) request entry", r.entry);
    PrintPath(out, with_entry ? "" : CommandName(r.command), "(b) virtual adapter", r.adapter);
    PrintPath(out, "", "(c) direct", r.direct);
    char line[160];
    // Read the columns in opposite directions: for commands per second a ratio above 1 favours
    // (b), for the two latencies a ratio below 1 does. A median of 50 us against 25 us prints
    // 2.00x.
    std::snprintf(line, sizeof line, "%-20s %-22s %9.2fx %10.2fx %10.2fx", "", "(b)/(c)",
                  Ratio(r.adapter.per_second, r.direct.per_second),
                  Ratio(r.adapter.median_us, r.direct.median_us),
                  Ratio(r.adapter.p99_us, r.direct.p99_us));
    out << line << "\n";
  }
  if (round_trip == nullptr) {
    out << "\n";
    return;
  }
  PrintPath(out, "(no library)", "(b) adapter alone", *round_trip);
  out << "\n(b) adapter alone: TEST UNIT READY to a target without a virtual library, which\n"
         "the request entry refuses at once; what remains is the driver and the worker.\n\n";
}

void PrintCountTable(std::ostream& out, std::span<const CountRow> rows,
                     const std::string& syscalls_note) {
  out << "Per command: context switches and system calls of the sending thread (host),\n"
         "the driver daemon, the tape engine (port server) and the simulated library;\n"
         "sum = host + driver + engine (+ library for (c), which has no driver or engine);\n"
         "physical: commands in the library's command log per command sent\n\n";
  char line[220];
  std::snprintf(line, sizeof line, "%-20s %-5s %8s %-29s %-29s %8s", "command", "path", "cmds",
                "context switches", "system calls", "physical");
  out << line << "\n";
  std::snprintf(line, sizeof line, "%-20s %-5s %8s %6s %6s %6s %6s %6s %6s %6s %6s", "", "", "",
                "host", "drv", "eng", "lib", "host", "drv", "eng", "lib");
  out << line << "  sum: switches, calls\n";
  for (const CountRow& r : rows) {
    for (bool adapter : {true, false}) {
      const CommandCounts& c = adapter ? r.adapter : r.direct;
      // With no commands the divisor becomes 1, so the line shows the raw totals instead of
      // dividing by zero.
      const double n = c.commands > 0 ? static_cast<double>(c.commands) : 1;
      auto sw = [&](const CounterSample& s) { return Format("%.1f", s.context_switches / n); };
      // System calls are optional in each sample, so one process can show "-" next to others that
      // have numbers.
      auto sc = [&](const CounterSample& s) {
        return s.syscalls ? Format("%.1f", static_cast<double>(*s.syscalls) / n) : "-";
      };
      // The flag given to the two sums is true for the direct path, which adds the library as the
      // heading says. The strings behind the c_str() calls are temporaries that last until this
      // call ends, so they must not be moved out into stored pointers.
      std::snprintf(
          line, sizeof line, "%-20s %-5s %8llu %6s %6s %6s %6s %6s %6s %6s %6s %8s  %6.1f %6s",
          adapter ? CommandName(r.command) : "", adapter ? "(b)" : "(c)",
          static_cast<unsigned long long>(c.commands), sw(c.host).c_str(),
          adapter ? sw(c.driver).c_str() : "-", adapter ? sw(c.engine).c_str() : "-",
          sw(c.library).c_str(), sc(c.host).c_str(), adapter ? sc(c.driver).c_str() : "-",
          adapter ? sc(c.engine).c_str() : "-", sc(c.library).c_str(),
          Optional(c.PhysicalPerCommand(), "%.2f").c_str(), c.SwitchesPerCommand(!adapter),
          Optional(c.SyscallsPerCommand(!adapter)).c_str());
      out << line;
      if (c.errors > 0) out << "   (" << c.errors << " failed)";
      out << "\n";
    }
  }
  if (!syscalls_note.empty()) {
    out << "\nSystem calls not counted: " << syscalls_note
        << ".\nCount them by hand with strace -c -f (see README.md).\n";
  }
  out << "\n";
}

void PrintRealisticThroughput(std::ostream& out, const std::string& workload,
                              const RealisticThroughput& t) {
  out << "Throughput against the realistic library, one physical library, " << workload
      << "\n(every sender the same number of commands; time from the start to the last "
         "answer)\n\n";
  char line[160];
  std::snprintf(line, sizeof line, "%-44s %10s %10s %10s", "", "cmds/s", "vs (b) 1", "vs (c) 1");
  out << line << "\n";
  // Refers to the caller's figures without copying them; the items exist only for the loop below.
  struct Item {
    const char* what;
    const Figures& f;
  };
  for (const Item& i : {Item{"(b) 1 virtual library sending", t.one_adapter},
                        Item{"(b) 8 virtual libraries sending", t.eight_adapter},
                        Item{"(c) 1 sender straight to the library", t.one_direct}}) {
    // Each line is set against both single senders, so the first line shows 1.00x in its own
    // column and the third does in the other. This holds as long as those rates are above 0.
    std::snprintf(line, sizeof line, "%-44s %10.1f %9.2fx %9.2fx", i.what, i.f.per_second,
                  Ratio(i.f.per_second, t.one_adapter.per_second),
                  Ratio(i.f.per_second, t.one_direct.per_second));
    out << line;
    if (i.f.errors > 0) out << "   (" << i.f.errors << " failed)";
    out << "\n";
  }
  out << "\n";
}

void PrintScalingTable(std::ostream& out, const std::string& workload,
                       std::span<const ScalingColumn> columns) {
  out << "Throughput on the virtual adapter: N virtual libraries sending at once,\n"
      << workload << "\n(commands per second, and against N = 1)\n\n";
  char line[200];
  std::snprintf(line, sizeof line, "%-4s  %-35s  %-35s", "", "one physical library",
                "four physical libraries");
  out << TrimRight(line) << "\n";
  std::snprintf(line, sizeof line, "%-4s  %-17s %-17s  %-17s %-17s", "N", "tracing off",
                "tracing on", "tracing off", "tracing on");
  out << TrimRight(line) << "\n";
  for (std::size_t i = 0; i < std::size(kSenderCounts); ++i) {
    std::string row = Format("%-4.0f ", static_cast<double>(kSenderCounts[i]));
    for (bool four : {false, true}) {
      row += " ";
      for (bool tracing : {false, true}) {
        const ScalingColumn* c = Find(columns, four, tracing);
        // A column can be missing altogether or end early, and both show "-". This check also
        // guards the by_senders[0] used as the base below. The filler is 18 characters wide, the
        // same as a cell with figures (9 + 1 + 6 + 1 + 1), which keeps later columns under their
        // headings.
        if (c == nullptr || i >= c->by_senders.size()) {
          row += std::string(16, ' ') + "- ";
          continue;
        }
        const Figures& f = c->by_senders[i];
        row +=
            Format("%9.0f %6.2fx ", f.per_second, Ratio(f.per_second, c->by_senders[0].per_second));
      }
    }
    out << TrimRight(row) << "\n";
  }
  std::uint64_t errors = 0;
  for (const ScalingColumn& c : columns) {
    for (const Figures& f : c.by_senders) errors += f.errors;
  }
  if (errors > 0) out << "(" << errors << " commands failed)\n";
  out << "\n";
}

std::vector<Verdict> FastTargets(std::span<const LatencyRow> rows,
                                 std::span<const LatencyRow> one_cpu,
                                 std::span<const CountRow> counts,
                                 std::span<const ScalingColumn> columns) {
  // Each target is added whether or not its figure exists, so the list has the same entries in
  // every run and shows what was not measured.
  std::vector<Verdict> v;
  v.push_back(AtMost("READ ELEMENT STATUS: median latency, (b) against (c)",
                     MedianRatio(rows, Command::kReadElementStatus), kMaxStatusVirtualToDirect,
                     "x"));
  std::optional<double> physical, switches, syscalls;
  for (const CountRow& c : counts) {
    if (c.command == Command::kReadElementStatus) physical = c.adapter.PhysicalPerCommand();
    if (c.command == Command::kTestUnitReady) {
      // SwitchesPerCommand returns a plain number, so the check for commands is needed to keep
      // "nothing sent" from becoming a figure. The other two return optionals that can say so
      // themselves. The argument false leaves the library out of the sum.
      if (c.adapter.commands > 0) switches = c.adapter.SwitchesPerCommand(false);
      syscalls = c.adapter.SyscallsPerCommand(false);
    }
  }
  v.push_back(AtMost("READ ELEMENT STATUS: physical commands per virtual one", physical,
                     kMaxPhysicalPerStatus, ""));
  for (Command command : {Command::kTestUnitReady, Command::kInquiry}) {
    v.push_back(AtMost(std::string(CommandName(command)) + ": median latency, (b) against (c)",
                       MedianRatio(rows, command), kMaxVirtualToDirect, "x"));
  }
  v.push_back(AtMost("TEST UNIT READY, all on one CPU: (b) against (c)",
                     MedianRatio(one_cpu, Command::kTestUnitReady), kMaxOneCpu, "x"));
  v.push_back(AtMost("INQUIRY, all on one CPU: (b) against (c)",
                     MedianRatio(one_cpu, Command::kInquiry), kMaxOneCpu, "x"));
  v.push_back(AtMost("TEST UNIT READY: context switches, host+driver+engine", switches,
                     kMaxSwitchesPerTur, ""));
  v.push_back(AtMost("TEST UNIT READY: system calls, host+driver+engine", syscalls,
                     kMaxSyscallsPerTur, ""));
  struct Scaling {
    bool four;
    double minimum;
    const char* what;
  };
  for (const Scaling& s :
       {Scaling{true, kMinFourLibraryGain, "8 senders on four physical libraries, against 1"},
        Scaling{false, kMinOneLibraryGain, "8 senders on one physical library, against 1"}}) {
    const ScalingColumn* c = Find(columns, s.four, false);
    std::optional<double> gain;
    // Only a full column counts: after an early end, back() would be the rate of fewer senders
    // than the label names. The labels likewise depend on kSenderCounts starting with 1 and ending
    // with 8. Rates of 1200 and 3900 commands per second give 3.25x, which meets the minimum of 3.
    if (c != nullptr && c->by_senders.size() == std::size(kSenderCounts) &&
        c->by_senders.front().per_second > 0) {
      gain = c->by_senders.back().per_second / c->by_senders.front().per_second;
    }
    v.push_back(AtLeast(s.what, gain, s.minimum));
  }
  return v;
}

std::vector<Verdict> RealisticTargets(std::span<const LatencyRow> rows,
                                      const RealisticThroughput* t) {
  std::vector<Verdict> v;
  for (Command command : kAllCommands) {
    v.push_back(AtMost("realistic: " + std::string(CommandName(command)) + ", (b) against (c)",
                       MedianRatio(rows, command), kMaxRealisticVirtualToDirect, "x"));
  }
  std::optional<double> of_one, of_direct;
  // Both single-sender rates must be there, or both targets stay unmeasured. With 9.0 through the
  // adapter, 10.0 direct and 9.8 for eight senders, the gains are 1.09x and 0.98x, and both are
  // met.
  if (t != nullptr && t->one_adapter.per_second > 0 && t->one_direct.per_second > 0) {
    of_one = t->eight_adapter.per_second / t->one_adapter.per_second;
    of_direct = t->eight_adapter.per_second / t->one_direct.per_second;
  }
  v.push_back(AtLeast("realistic: 8 virtual libraries of one, against 1 sender", of_one,
                      kMinOneLibraryGain));
  v.push_back(AtLeast("realistic: 8 virtual libraries of one, against (c) 1 sender", of_direct,
                      kMinRealisticOfDirect));
  return v;
}

// Returns false only if a measured target was missed. Unmeasured targets do not count against the
// run, so an empty list or one without any figures returns true.
bool PrintVerdicts(std::ostream& out, std::span<const Verdict> verdicts) {
  out << "Targets\n";
  bool all = true;
  for (const Verdict& v : verdicts) {
    char line[240];
    std::snprintf(line, sizeof line, "  %-62s %8s  (%s)  %s", v.what.c_str(), v.figure.c_str(),
                  v.target.c_str(),
                  !v.met   ? "not measured in this run"
                  : *v.met ? "met"
                           : "MISSED");
    out << line << "\n";
    if (v.met && !*v.met) all = false;
  }
  out << "\n";
  return all;
}

}  // namespace tessera::bench
