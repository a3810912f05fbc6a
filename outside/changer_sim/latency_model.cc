/*
 * Turns a latency text into a table of 256 command times and makes commands spend them. Parse
 * splits the text at commas and applies the items from left to right, using the helpers for names
 * and times. Serve then queues each command by ticket, runs it, counts the elements it involved
 * with ElementsOf and holds the library for what Duration gives. Times are kept in microseconds as
 * doubles and become nanoseconds, scaled, only in Duration.
 */
#include "outside/changer_sim/latency_model.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/clock.h"
#include "raw_scsi/scsi_codes.h"

namespace tessera::changer_sim {
namespace {

// Longer than any command of a real library; keeps sums far from overflow.
constexpr double kMaxTimeUs = 3600.0 * 1e6;

struct NamedCommand {
  const char* name;
  std::uint8_t opcode;
};

// The table serves twice: ParseOpcode looks names up here, and "other" skips every operation code
// listed. Adding a row therefore also takes that code out of what "other" sets.
constexpr NamedCommand kNames[] = {
    {"tur", scsi::kTestUnitReady},
    {"request-sense", scsi::kRequestSense},
    {"init", scsi::kInitializeElementStatus},
    {"inquiry", scsi::kInquiry},
    {"mode-select", scsi::kModeSelect6},
    {"mode-sense", scsi::kModeSense6},
    {"read-buffer", scsi::kReadBuffer},
    {"log-sense", scsi::kLogSense},
    {"move", scsi::kMoveMedium},
    {"res", scsi::kReadElementStatus},
};

std::array<CommandTime, 256> Realistic() {
  std::array<CommandTime, 256> t;
  // Fills every code first, so the lines below need only set the exceptions.
  t.fill({1000, 0});
  t[scsi::kModeSense6] = t[scsi::kLogSense] = t[scsi::kReadBuffer] = {5000, 0};
  t[scsi::kModeSelect6] = {10000, 0};
  t[scsi::kReadElementStatus] = {20000, 50};
  t[scsi::kMoveMedium] = {6e6, 0};
  t[scsi::kInitializeElementStatus] = {20e6, 50000};
  return t;
}

// "1ms", "0.05ms", "6s", "250us" in microseconds.
std::optional<double> ParseTime(std::string_view text) {
  double unit = 0;
  std::string_view number;
  // "s" has to come last because "5ms" and "5us" end in it too; tried first, it would leave "5m"
  // as the number.
  for (auto [suffix, us] : {std::pair{"us", 1.0}, std::pair{"ms", 1e3}, std::pair{"s", 1e6}}) {
    if (text.ends_with(suffix)) {
      number = text.substr(0, text.size() - std::string_view(suffix).size());
      unit = us;
      break;
    }
  }
  if (unit == 0 || number.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view into the model text is not.
  const std::string copy(number);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &end);
  // The end check refuses trailing characters, and isfinite refuses "nan", which strtod accepts.
  if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(v) || v < 0) {
    return std::nullopt;
  }
  const double us = v * unit;
  if (us > kMaxTimeUs) return std::nullopt;
  return us;
}

// "20ms+0.05ms/element", "1ms", "0.1ms/element".
std::optional<CommandTime> ParseCommandTime(std::string_view text) {
  CommandTime t;
  bool any = false;
  // Each round takes one term up to '+'. "20ms+0.05ms/element" adds 20000 to the fixed time, then
  // 50 to the time per element; terms of the same kind add up.
  while (!text.empty()) {
    const std::size_t plus = text.find('+');
    std::string_view term = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    // "1ms+" is caught here, since the loop would otherwise end normally with the first term
    // accepted.
    if (term.empty() || (plus != std::string_view::npos && text.empty())) return std::nullopt;
    constexpr std::string_view kPerElement = "/element";
    const bool per_element = term.ends_with(kPerElement);
    if (per_element) term.remove_suffix(kPerElement.size());
    const std::optional<double> us = ParseTime(term);
    if (!us) return std::nullopt;
    (per_element ? t.per_element_us : t.fixed_us) += *us;
    any = true;
  }
  if (!any) return std::nullopt;
  return t;
}

std::optional<int> ParseOpcode(std::string_view name) {
  // -1 lies outside the operation codes 0 to 255, so Parse can tell "other" from a single command.
  if (name == "other") return -1;
  for (const NamedCommand& c : kNames) {
    if (name == c.name) return c.opcode;
  }
  if (name.size() == 4 && name.starts_with("0x")) {
    const std::string hex(name.substr(2));
    char* end = nullptr;
    const long v = std::strtol(hex.c_str(), &end, 16);
    if (end == hex.c_str() + hex.size()) return static_cast<int>(v);
  }
  return std::nullopt;
}

}  // namespace

bool LatencyModel::Parse(std::string_view text, LatencyModel* out, std::string* error) {
  // Built in a local model and copied to *out only after the last item, which keeps *out unchanged
  // on failure.
  LatencyModel m;
  m.enabled_ = true;
  // Which operation codes an item has named, so that "other" leaves them.
  std::array<bool, 256> named{};
  if (text.empty()) {
    *error = "empty latency model";
    return false;
  }
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item == kRealisticProfile) {
      m.times_ = Realistic();
    } else if (item == "none") {
      m.times_.fill({});
    } else {
      const std::size_t eq = item.find('=');
      const std::optional<int> opcode =
          eq == std::string_view::npos ? std::nullopt : ParseOpcode(item.substr(0, eq));
      const std::optional<CommandTime> time =
          eq == std::string_view::npos ? std::nullopt : ParseCommandTime(item.substr(eq + 1));
      if (!opcode || !time) {
        *error = "latency item \"" + std::string(item) +
                 "\" is not realistic, none or COMMAND=TIME[+TIME/element]";
        return false;
      }
      if (*opcode >= 0) {
        m.times_[static_cast<std::size_t>(*opcode)] = *time;
        named[static_cast<std::size_t>(*opcode)] = true;
      } else {
        // Codes named by number are spared as well: "0x5a=3ms,other=7ms" leaves 0x5A at 3000, and
        // so does the reverse order.
        for (std::size_t op = 0; op < m.times_.size(); ++op) {
          bool known = named[op];
          for (const NamedCommand& c : kNames) known = known || c.opcode == op;
          if (!known) m.times_[op] = *time;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
    if (text.empty()) {
      *error = "latency model ends with ','";
      return false;
    }
  }
  *out = m;
  return true;
}

std::chrono::nanoseconds LatencyModel::Duration(std::uint8_t opcode, std::uint32_t elements) const {
  if (!enabled_) return {};
  const CommandTime& t = times_[opcode];
  const double us = t.fixed_us + t.per_element_us * elements;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(us * 1000.0 * platform::TimeScale()));
}

// A failed command counts no elements and so costs only its fixed time. For READ ELEMENT STATUS
// the count is big-endian in bytes 2 and 3: 0x01 0x02 gives 258.
std::uint32_t ElementsOf(std::span<const std::uint8_t> cdb, const Reply& reply,
                         std::uint32_t library_elements) {
  if (cdb.empty() || reply.status != scsi::kGood) return 0;
  if (cdb[0] == scsi::kInitializeElementStatus) return library_elements;
  if (cdb[0] == scsi::kReadElementStatus && reply.data.size() >= 4) {
    return static_cast<std::uint32_t>(reply.data[2] << 8 | reply.data[3]);
  }
  return 0;
}

Reply LibraryQueue::Serve(std::span<const std::uint8_t> cdb,
                          const std::function<Reply()>& execute) {
  if (!model_.enabled()) return execute();
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // Tickets give arrival order, which the mutex alone does not promise.
  cv_.wait(lock, [&] { return serving_ == ticket; });
  // Released while `execute` runs, so that later commands can draw tickets and Stop can get in.
  lock.unlock();
  // Whatever happens below, the next command gets its turn.
  struct Release {
    LibraryQueue* q;
    ~Release() {
      std::lock_guard<std::mutex> l(q->mu_);
      ++q->serving_;
      // All waiters must wake, because just one of them holds the next ticket and the condition
      // variable is shared with the timed wait.
      q->cv_.notify_all();
    }
  } release{this};
  Reply reply = execute();
  // The time starts after `execute` returns, so it comes on top of whatever that took. An empty
  // CDB is charged as code 0.
  const auto until =
      std::chrono::steady_clock::now() +
      model_.Duration(cdb.empty() ? 0 : cdb[0], ElementsOf(cdb, reply, library_elements_));
  lock.lock();
  cv_.wait_until(lock, until, [&] { return stopping_; });
  // Must be unlocked before returning: the destructor of `release` locks the same mutex.
  lock.unlock();
  return reply;
}

void LibraryQueue::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // Stays set, so commands still queued take their turns in order but no longer hold the library.
  stopping_ = true;
  cv_.notify_all();
}

}  // namespace tessera::changer_sim
