#include "tools/tessera_bench/report.h"

#include <cmath>
#include <cstdio>

namespace tessera::bench {
namespace {

constexpr double kMaxVirtualToDirect = 3.0;
constexpr double kMinFourLibraryGain = 3.0;
constexpr double kMinOneLibraryGain = 1.0;

std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

std::string TrimRight(std::string line) {
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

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

const ScalingColumn* Find(std::span<const ScalingColumn> columns, bool four, bool tracing) {
  for (const ScalingColumn& c : columns) {
    if (c.four_libraries == four && c.tracing == tracing) return &c;
  }
  return nullptr;
}

void Verdict(std::ostream& out, const std::string& what, const std::string& figure,
             const std::string& target, bool met) {
  char line[200];
  std::snprintf(line, sizeof line, "  %-58s %8s  (%s)  %s", what.c_str(), figure.c_str(),
                target.c_str(), met ? "met" : "MISSED");
  out << line << "\n";
}

}  // namespace

void PrintLatencyTable(std::ostream& out, std::span<const LatencyRow> rows,
                       const Figures& round_trip) {
  out << "One sender (virtual library 0 on physical library 0), tracing off\n\n";
  char head[160];
  std::snprintf(head, sizeof head, "%-20s %-22s %10s %11s %11s", "command", "path", "cmds/s",
                "median us", "p99 us");
  out << head << "\n";
  for (const LatencyRow& r : rows) {
    PrintPath(out, CommandName(r.command), "(a) request entry", r.entry);
    PrintPath(out, "", "(b) virtual adapter", r.adapter);
    PrintPath(out, "", "(c) direct", r.direct);
    char line[160];
    std::snprintf(line, sizeof line, "%-20s %-22s %9.2fx %10.2fx %10.2fx", "", "(b)/(c)",
                  Ratio(r.adapter.per_second, r.direct.per_second),
                  Ratio(r.adapter.median_us, r.direct.median_us),
                  Ratio(r.adapter.p99_us, r.direct.p99_us));
    out << line << "\n";
  }
  PrintPath(out, "(no library)", "(b) adapter alone", round_trip);
  out << "\n(b) adapter alone: TEST UNIT READY to a target without a virtual library, which\n"
         "the request entry refuses at once; what remains is the driver and the worker.\n\n";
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

bool PrintTargets(std::ostream& out, std::span<const LatencyRow> rows,
                  std::span<const ScalingColumn> columns) {
  out << "Targets (tracing off)\n";
  bool all = true;
  for (const LatencyRow& r : rows) {
    if (r.command != Command::kTestUnitReady && r.command != Command::kInquiry) continue;
    const double ratio = Rounded(Ratio(r.adapter.median_us, r.direct.median_us));
    const bool met = ratio > 0 && ratio <= kMaxVirtualToDirect;
    all = all && met;
    Verdict(out, std::string(CommandName(r.command)) + ": median latency, (b) against (c)",
            Format("%.2fx", ratio), "at most 3x", met);
  }
  struct Scaling {
    bool four;
    double minimum;
    const char* what;
    const char* target;
  };
  for (const Scaling& s :
       {Scaling{true, kMinFourLibraryGain, "8 senders on four physical libraries, against 1",
                "at least 3x"},
        Scaling{false, kMinOneLibraryGain, "8 senders on one physical library, against 1",
                "at least 1x"}}) {
    const ScalingColumn* c = Find(columns, s.four, false);
    if (c == nullptr || c->by_senders.size() < std::size(kSenderCounts)) continue;
    const double gain =
        Rounded(Ratio(c->by_senders.back().per_second, c->by_senders.front().per_second));
    const bool met = gain >= s.minimum;
    all = all && met;
    Verdict(out, s.what, Format("%.2fx", gain), s.target, met);
  }
  out << "\n";
  return all;
}

}  // namespace tessera::bench
