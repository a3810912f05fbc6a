/*
 * Builds one simulated machine per slot count, measures the same element status read through the
 * virtual adapter and straight from the library, and prints the comparison as a table with its
 * targets. The straight side needs to know which addresses belong to virtual library 0, so they
 * are worked out from the layout and folded into as few range commands as cover them. Each size
 * fills one row, and its machine is gone before the next is built. Printing and judging start only
 * after the last size, so a stop noticed between sizes or a failed machine leaves no table.
 */
#include "tools/tessera_bench/range_cost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "emulation/testing/scsi_request.h"
#include "port_driver/host_client.h"
#include "raw_scsi/cdbxfer.h"
#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/command_counts.h"
#include "tools/tessera_bench/command_paths.h"
#include "tools/tessera_bench/library_layout.h"
#include "tools/tessera_bench/port_server.h"

namespace tessera::bench {
namespace {

constexpr std::uint16_t kSlotCounts[] = {20, 200, 2000, 24000};
constexpr std::uint16_t kDrives = 32;
constexpr std::size_t kSplit = 12;
// Has to be one of kSlotCounts: the ratio target is appended only while printing the row with this
// slot count, so another value would drop that target without any message.
constexpr std::uint16_t kJudgedSlots = 2000;
constexpr char kLatency[] = "realistic,move=200ms";

struct Range {
  std::uint16_t start;
  std::uint16_t count;
};

// The runs of virtual library `j`'s physical elements among all the
// library's elements in address order.
std::vector<Range> RangesOf(const PhysicalSpec& p, std::size_t j) {
  struct Element {
    std::uint16_t address;
    bool own;
  };
  // Holds the whole library's elements, not just the virtual library's own, because the foreign
  // ones in between are what break a run.
  std::vector<Element> all;
  // Ownership is the half-open interval from own_first up to own_first + own_count. The arithmetic
  // is in 32 bits, so a sum past 0xFFFF does not wrap before the loop compares it; the address is
  // narrowed only when stored.
  const auto add = [&](std::uint32_t first, std::uint32_t count, std::uint32_t own_first,
                       std::uint32_t own_count) {
    for (std::uint32_t a = first; a < first + count; ++a) {
      all.push_back({static_cast<std::uint16_t>(a), a >= own_first && a < own_first + own_count});
    }
  };
  add(0x0000, 1, 0x0000, 1);  // the picker, shared
  add(0x0001, p.drives, 0x0001 + p.drives_per_virtual * j, p.drives_per_virtual);
  add(p.first_mail, kMailSlots, p.first_mail, kMailSlots);  // shared
  add(p.first_slot, p.slots, p.first_slot + p.slots_per_virtual * j, p.slots_per_virtual);
  // Relies on the slots having been added last and on the sort coming later: only here is back()
  // the library's last slot. It is marked for whichever `j` was asked for, so it counts as shared,
  // like the picker and the mail slots.
  all.back().own = true;  // the cleaning slot
  std::sort(all.begin(), all.end(),
            [](const Element& a, const Element& b) { return a.address < b.address; });
  std::vector<Range> out;
  bool in_run = false;
  // Own elements that follow each other extend the last range, and a foreign one ends it. With
  // elements 0 to 3 marked own, own, foreign, own, the result is {0, 2} and {3, 1}. Neighbours are
  // judged by their place in the sorted list, so an unused stretch of addresses does not split a
  // run; the command's count is of elements, not of addresses.
  for (const Element& e : all) {
    if (e.own && in_run) {
      ++out.back().count;
    } else if (e.own) {
      out.push_back({e.address, 1});
    }
    in_run = e.own;
  }
  return out;
}

// (c): the range commands, one after the other, timed together.
class RangesPath final : public CommandPath {
 public:
  RangesPath(const emulation::Absl& physical, std::vector<Range> ranges)
      : absl_(physical), ranges_(std::move(ranges)) {}
  // The command argument is ignored, since this path has only one thing to send. The result is the
  // time for all ranges together in nanoseconds, or -1 at the first range that fails, so a partly
  // read library never yields a time.
  std::int64_t Send(Command) override {
    const auto start = std::chrono::steady_clock::now();
    for (const Range& r : ranges_) {
      // Sized by the range's element count: 2000 elements get 64 + 2000 * 96 = 192,064 bytes.
      // Widening the count first keeps the product out of int, and even 65,535 elements stay well
      // within the 32-bit length passed on. assign() keeps the capacity, so later sends of the
      // same object need no new allocation.
      data_.assign(64 + std::size_t{r.count} * 96, 0);
      const emulation::Absl& a = absl_;
      if (RawReadElementStatus(a.Board, a.Bus, a.ScsiId, a.Lun, 0x10, r.start, r.count,
                               data_.data(), static_cast<std::uint32_t>(data_.size())) != 0) {
        return -1;
      }
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  }

 private:
  const emulation::Absl absl_;
  const std::vector<Range> ranges_;
  std::vector<std::uint8_t> data_;
};

// The number of elements the virtual answer's header counts.
std::optional<std::uint16_t> ElementsCounted(unsigned scsi_port, const VirtualLibrary& v) {
  scsi_host::HostAdapter adapter;
  if (adapter.Open(scsi_port) != ERROR_SUCCESS) return std::nullopt;
  scsi_host::ScsiCommand c;
  c.target_id = v.target_id;
  // The range asks for every element while the allocation length of 8 lets only the answer's
  // header through. The header's count describes the full report, not the part that was
  // transferred, so 8 bytes are enough.
  c.cdb = emulation::testing::ReadElementStatusCdb(0, 0, 0xFFFF, 8);
  c.direction = scsi_host::Direction::kIn;
  c.timeout_seconds = 600;
  std::vector<std::uint8_t> data(8, 0);
  scsi_host::ScsiResult r;
  if (adapter.PassThrough(c, data, &r) != ERROR_SUCCESS || r.scsi_status != 0) return std::nullopt;
  // Bytes 2 and 3 hold the element count with the high byte first: 0x07 and 0xE0 give 2016.
  return static_cast<std::uint16_t>(data[2] << 8 | data[3]);
}

// The two optionals tell "not obtained" from zero. Without `physical` the table shows "-"; without
// `counted` it shows 0, and the completeness target is missed.
struct Row {
  std::uint16_t slots = 0;
  Figures b, c;
  std::optional<double> physical;
  std::size_t ranges = 0;
  std::uint32_t owned = 0;
  std::optional<std::uint16_t> counted;
  std::uint64_t errors = 0;
};

// A braced list would have to copy its unique_ptr, which cannot be done, so the single path is
// moved in.
std::vector<std::unique_ptr<CommandPath>> One(std::unique_ptr<CommandPath> path) {
  std::vector<std::unique_ptr<CommandPath>> paths;
  paths.push_back(std::move(path));
  return paths;
}

void MeasureRow(Row& row, bool quick, const std::atomic<bool>& stop, std::ostream& progress) {
  MachineOptions options;
  options.layout = *ScalingLayout(row.slots, kDrives, kSplit);
  options.latency = kLatency;
  // Library 0's commands have to be logged from the start, because the physical count further down
  // is taken from CommandLog(0).
  options.logged = {0};
  BenchMachine machine(progress, options);
  machine.SetTracing(false);
  // Declared after the machine it is built on, so it is destroyed first.
  PortServer server(machine);
  const VirtualLibrary first = VirtualLibraries(machine.layout()).front();
  const std::vector<Range> ranges = RangesOf(machine.layout().libraries[0], 0);
  row.ranges = ranges.size();
  row.owned = first.elements;
  MoveState move;
  const Command sequence[] = {Command::kReadElementStatus};
  const std::size_t n = quick ? 2 : 7;
  // Once each first, so that neither path's first command (the maps, a
  // cold simulator) counts.
  AdapterPath b(server.scsi_port(), first, move);
  RangesPath c(machine.physical()[0], ranges);
  b.Send(Command::kReadElementStatus);
  c.Send(Command::kReadElementStatus);
  // MeasureCount takes paths it owns, hence new objects here. `b` stays behind for CountCommand,
  // and both adapter paths share `move`.
  row.b = MeasureCount(One(std::make_unique<AdapterPath>(server.scsi_port(), first, move)),
                       sequence, n, stop);
  row.c = MeasureCount(One(std::make_unique<RangesPath>(machine.physical()[0], ranges)), sequence,
                       n, stop);
  row.errors += row.b.errors + row.c.errors;
  // Only the command log is filled in, as the physical commands per virtual one are the only
  // figure taken from these counts besides the errors.
  CountedProcesses counted;
  counted.command_log = machine.CommandLog(0);
  const CommandCounts counts =
      CountCommand(b, Command::kReadElementStatus, counted, quick ? 2 : 4, std::chrono::seconds(10),
                   stop);
  row.errors += counts.errors;
  row.physical = counts.PhysicalPerCommand();
  row.counted = ElementsCounted(server.scsi_port(), first);
  if (!row.counted) ++row.errors;
}

std::string Ms(const Figures& f) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", f.median_us / 1000);
  return text;
}

}  // namespace

// A stop seen before a size returns 0 with nothing printed and no targets added. An exception from
// a machine returns -1 in the same way, after its text has gone to `progress`.
long RunRangeCostTable(bool quick, const std::atomic<bool>& stop, std::ostream& out,
                       std::ostream& progress, std::vector<RangeCostTarget>* targets) {
  std::vector<Row> rows;
  for (std::uint16_t slots : kSlotCounts) {
    if (stop) return 0;
    progress << "[realistic] " << slots << " slots, " << kDrives << " drives, " << kSplit
             << " virtual libraries\n";
    Row& row = rows.emplace_back();
    row.slots = slots;
    try {
      MeasureRow(row, quick, stop, progress);
    } catch (const std::exception& e) {
      progress << "tessera-bench: " << e.what() << "\n";
      return -1;
    }
  }
  out << "READ ELEMENT STATUS by the virtual library's size, against a realistic library\n"
         "(changer-sim --latency " << kLatency << "), " << kDrives << " drives split " << kSplit
      << " ways: virtual library 0's\n"
         "READ ELEMENT STATUS of every element with volume tags (b), against the range\n"
         "commands straight to the library that read exactly its elements (c); median of\n"
      << (quick ? 2 : 7)
      << " each; physical commands per (b); elements its answer counts, of those it owns\n\n";
  char line[256];
  std::snprintf(line, sizeof line, "%6s %8s | %10s %10s %7s %7s | %6s | %15s | %s", "slots",
                "owned", "RES (b)", "ranges (c)", "(b)/(c)", "ranges", "phys", "elements counted",
                "at most 1.2x");
  out << line << "\n";
  long errors = 0;
  for (const Row& r : rows) {
    // A ratio of 0 stands for a missing (c) median, which the target passes on as measured =
    // false. The limit is compared with the unrounded ratio, not with the two decimals shown.
    const double ratio = r.c.median_us > 0 ? r.b.median_us / r.c.median_us : 0;
    const bool every = r.counted && *r.counted == r.owned;
    char counted[32];
    std::snprintf(counted, sizeof counted, "%u of %u %s", r.counted ? unsigned{*r.counted} : 0u,
                  r.owned, every ? "met" : "MISSED");
    char phys[16];
    std::snprintf(phys, sizeof phys, "%.1f", r.physical.value_or(0));
    std::snprintf(line, sizeof line, "%6u %8u | %10s %10s %6.2fx %7zu | %6s | %15s | %s", r.slots,
                  r.owned, Ms(r.b).c_str(), Ms(r.c).c_str(), ratio, r.ranges,
                  r.physical ? phys : "-", counted, ratio <= kMaxRangeRatio ? "met" : "MISSED");
    out << line;
    if (r.errors > 0) out << "  (" << r.errors << " failed)";
    out << "\n";
    errors += static_cast<long>(r.errors);
    if (r.slots == kJudgedSlots) {
      targets->push_back({"realistic, 2000 slots split 12 ways: RES (b) against ranges (c)", ratio,
                          r.c.median_us > 0, ratio <= kMaxRangeRatio});
    }
    // Unlike the ratio, completeness is a target for each size, and one element too many misses it
    // just as one too few does.
    targets->push_back({"every element counted, " + std::to_string(r.slots) + " slots split 12 ways",
                        r.counted ? static_cast<double>(*r.counted) : 0, true, every});
  }
  out << "\n";
  return errors;
}

}  // namespace tessera::bench
