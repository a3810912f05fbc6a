#include "tools/tessera_bench/question_latency.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "emulation/physical_changer.h"

namespace tessera::bench {
namespace {

std::vector<std::unique_ptr<CommandPath>> One(std::unique_ptr<CommandPath> path) {
  std::vector<std::unique_ptr<CommandPath>> paths;
  paths.push_back(std::move(path));
  return paths;
}

// A and B: the first two virtual libraries of one physical library.
std::optional<std::pair<VirtualLibrary, VirtualLibrary>> Siblings(const Layout& layout) {
  const std::vector<VirtualLibrary> all = VirtualLibraries(layout);
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (all[i].physical == all[j].physical) return std::make_pair(all[i], all[j]);
    }
  }
  return std::nullopt;
}

}  // namespace

QuestionLatency MeasureQuestionLatency(const BenchMachine& machine, std::vector<MoveState>& moves,
                                       const RunTimes& times, const std::atomic<bool>& stop,
                                       std::ostream& progress) {
  QuestionLatency figures;
  const auto siblings = Siblings(machine.layout());
  if (!siblings) return figures;
  const auto& [a, b] = *siblings;
  emulation::EmulatorState state;
  BuildDeviceTable(machine.layout(), state, machine.physical());
  state.Changer = emulation::NewCdbxferChanger();
  MoveState& a_move = moves.at(a.target_id);
  MoveState& b_move = moves.at(b.target_id);  // B only asks here

  progress << "tessera-bench: B's questions, A's moves alone\n";
  const Command move[] = {Command::kMoveMedium};
  figures.move_median_us =
      Measure(One(std::make_unique<EntryPath>(state, a, a_move)), move, times, stop).median_us;

  for (const Command question : {Command::kTestUnitReady, Command::kInquiry}) {
    if (stop) break;
    QuestionRow row;
    row.command = question;
    const Command sequence[] = {question};
    progress << "tessera-bench: B's " << CommandName(question) << ", idle\n";
    row.idle = Measure(One(std::make_unique<EntryPath>(state, b, b_move)), sequence, times, stop);

    progress << "tessera-bench: B's " << CommandName(question) << ", while A moves\n";
    std::atomic<bool> moving{true};
    std::thread mover([&] {
      EntryPath path(state, a, a_move);
      while (moving && !stop) {
        if (path.Send(Command::kMoveMedium) < 0) {
          ++row.failed_moves;
        } else {
          ++row.moves;
        }
      }
    });
    // A's first move under way before B is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    row.during_moves =
        Measure(One(std::make_unique<EntryPath>(state, b, b_move)), sequence, times, stop);
    moving = false;
    mover.join();
    figures.rows.push_back(row);
  }
  return figures;
}

void PrintQuestionLatency(std::ostream& out, const std::string& library,
                          const QuestionLatency& figures) {
  out << "A virtual library's questions while its sibling moves (" << library
      << "),\nthrough the request entry; A's move alone: median " << figures.move_median_us / 1000
      << " ms\n\n";
  char line[200];
  std::snprintf(line, sizeof line, "%-22s %12s %12s %14s %14s %8s\n", "B's command",
                "idle med us", "idle p99 us", "A moves med us", "A moves p99 us", "A moves");
  out << line;
  for (const QuestionRow& r : figures.rows) {
    std::snprintf(line, sizeof line, "%-22s %12.1f %12.1f %14.1f %14.1f %8llu", CommandName(r.command),
                  r.idle.median_us, r.idle.p99_us, r.during_moves.median_us,
                  r.during_moves.p99_us, static_cast<unsigned long long>(r.moves));
    out << line;
    const std::uint64_t failed = r.idle.errors + r.during_moves.errors + r.failed_moves;
    if (failed > 0) out << "   (" << failed << " failed)";
    out << "\n";
  }
  out << "\n";
}

std::uint64_t QuestionLatencyErrors(const QuestionLatency& figures) {
  std::uint64_t errors = 0;
  for (const QuestionRow& r : figures.rows) {
    errors += r.idle.errors + r.during_moves.errors + r.failed_moves;
  }
  return errors;
}

}  // namespace tessera::bench
