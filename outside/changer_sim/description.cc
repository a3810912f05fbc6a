/*
 * Turns the text of a library description into a filled Description, or into one message about the
 * first problem met. LoadDescription reads the file and passes its text to ParseDescription, which
 * cuts it into lines and feeds them to a single Parser. The parser stores settings as they come
 * and remembers the keys seen, the volume tags used and the line behind each cartridge. Finish has
 * to run after the last line, since missing keys, overlapping ranges, misplaced cartridges and the
 * default initialize time depend on the whole text. AddFault works on a FaultPlan alone, so it
 * needs no parser.
 */
#include "outside/changer_sim/description.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace tessera::changer_sim {
namespace {

// Splits at runs of blanks and tabs, so no word is ever empty. The words are views into `line` and
// are valid only as long as its text is.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line, and this test keeps them from adding an
    // empty word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Accepts the text only if all of it is one number no larger than max, and writes *out only then.
// "0x20" gives 32 and "010" gives 10, as a leading zero does not mean octal. A bare "0x" is too
// short for the hex branch, so it is read as decimal, stops at the 'x' and is refused. Callers
// pass a max that fits 32 bits, which the cast relies on.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint32_t* out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7F). A tab fails even when blanks are allowed.
bool Printable(std::string_view s, bool blanks) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return (c > 0x20 && c < 0x7F) || (blanks && c == ' '); });
}

// Allows only what can stand as a single file name component: no separators, and no leading '.',
// which also rules out "." and "..".
bool SafeName(std::string_view s) {
  return !s.empty() && s.front() != '.' && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Holds the state that outlives a single line. Call Line for the lines in order, stop at the first
// false, then call Finish once. Results go straight into the Description, so it is half filled
// after a failure.
class Parser {
 public:
  Parser(std::string_view file, Description* out) : file_(file), d_(out) {}

  bool Line(int number, std::string_view raw, std::string* error);
  bool Finish(std::string* error);

 private:
  bool Fail(std::string problem, std::string* error) {
    *error = std::string(file_) + ":" + std::to_string(line_) + ": " + problem;
    return false;
  }
  // The key is recorded here as well as checked, and Finish looks in the same set for the required
  // ones. "cartridge", "cleaning" and "fault" do not pass through here because they may be
  // repeated.
  bool Once(std::string_view key, std::string* error) {
    if (!seen_.insert(std::string(key)).second) {
      return Fail("\"" + std::string(key) + "\" is given twice", error);
    }
    return true;
  }
  bool Text(std::string_view key, std::string_view value, std::size_t max, std::string* field,
            std::string* error);
  bool Range(std::string_view key, const std::vector<std::string_view>& w, ElementRange* range,
             std::uint32_t min_count, std::string* error);
  bool Small(std::string_view key, const std::vector<std::string_view>& w, std::uint64_t max,
             std::uint32_t* out, std::string* error);
  bool Place(std::uint32_t address, std::string_view tag, bool cleaning, std::string* error);

  // A view, so the caller's file name must outlive the parser.
  std::string_view file_;
  Description* d_;
  // The line that Fail puts in its message. Line sets it, and Finish sets it back to the line of a
  // misplaced cartridge.
  int line_ = 0;
  std::set<std::string> seen_;
  std::set<std::string> tags_;
  std::map<std::uint32_t, int> placed_at_;  // address -> line, checked after the geometry is known
  bool initialize_given_ = false;
};

// The value is the trimmed rest of the line, not a word, so inner blanks count and are kept: "TEST
// LIB" has 8 characters.
bool Parser::Text(std::string_view key, std::string_view value, std::size_t max, std::string* field,
                  std::string* error) {
  if (!Once(key, error)) return false;
  if (value.empty() || value.size() > max || !Printable(value, true)) {
    return Fail(
        "\"" + std::string(key) + "\" needs 1 to " + std::to_string(max) + " printable characters",
        error);
  }
  *field = std::string(value);
  return true;
}

// Reads COUNT before FIRST-ADDRESS. A min_count of 0 lets the optional element types be given as
// empty.
bool Parser::Range(std::string_view key, const std::vector<std::string_view>& w,
                   ElementRange* range, std::uint32_t min_count, std::string* error) {
  if (!Once(key, error)) return false;
  std::uint32_t count, first;
  if (w.size() != 3 || !ParseNumber(w[1], 0xFFFF, &count) || !ParseNumber(w[2], 0xFFFF, &first)) {
    return Fail("\"" + std::string(key) + "\" needs COUNT FIRST-ADDRESS (numbers up to 0xFFFF)",
                error);
  }
  if (count < min_count) {
    return Fail(
        "\"" + std::string(key) + "\" needs at least " + std::to_string(min_count) + " element(s)",
        error);
  }
  // The sum is one past the last address, so 0x10000 itself is allowed: 2 elements from 0xFFFE end
  // at 0xFFFF, while 4 would give 0x10002 and are refused.
  if (std::uint64_t{first} + count > 0x10000) {
    return Fail("\"" + std::string(key) + "\" runs past element address 0xFFFF", error);
  }
  *range = ElementRange{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count)};
  return true;
}

bool Parser::Small(std::string_view key, const std::vector<std::string_view>& w, std::uint64_t max,
                   std::uint32_t* out, std::string* error) {
  if (!Once(key, error)) return false;
  if (w.size() != 2 || !ParseNumber(w[1], max, out)) {
    return Fail("\"" + std::string(key) + "\" needs one number up to " + std::to_string(max),
                error);
  }
  return true;
}

// Puts one cartridge into one element. Whether that element exists and may hold a cartridge is
// left to Finish, because the geometry lines may come later in the text.
bool Parser::Place(std::uint32_t address, std::string_view tag, bool cleaning, std::string* error) {
  if (tag.size() > 32 || !Printable(tag, false)) {
    return Fail("volume tag \"" + std::string(tag) +
                    "\" must be 1 to 32 printable characters without blanks",
                error);
  }
  // The address arrives in 32 bits so that this test can see an overrun; the cast below would wrap
  // 0x10000 to 0.
  if (address > 0xFFFF) return Fail("cartridges run past element address 0xFFFF", error);
  // Data and cleaning cartridges share this set, so a tag must be unique across both.
  if (!tags_.insert(std::string(tag)).second) {
    return Fail("volume tag \"" + std::string(tag) + "\" is used twice", error);
  }
  auto a = static_cast<std::uint16_t>(address);
  if (d_->cartridges.count(a) != 0) {
    std::ostringstream m;
    m << "element 0x" << std::hex << address << " is given two cartridges";
    return Fail(m.str(), error);
  }
  d_->cartridges[a] = Cartridge{std::string(tag), cleaning, std::nullopt};
  placed_at_[a] = line_;
  return true;
}

// Handles one line without its newline. Values of free text are taken from `rest`, the others from
// the words in `w`.
bool Parser::Line(int number, std::string_view raw, std::string* error) {
  line_ = number;
  // The comment is cut before anything is split, so a '#' cannot be part of any value.
  std::string_view line = raw.substr(0, raw.find('#'));
  std::vector<std::string_view> w = Words(line);
  if (w.empty()) return true;
  std::string_view key = w[0];
  // Only blanks can precede the first word, so the first match of key is the key itself, even on
  // an indented line.
  std::string_view rest = Trim(line.substr(line.find(key) + key.size()));
  std::uint32_t v;

  if (key == "vendor") return Text(key, rest, 8, &d_->identity.vendor, error);
  if (key == "product") return Text(key, rest, 16, &d_->identity.product, error);
  if (key == "revision") return Text(key, rest, 4, &d_->identity.revision, error);
  if (key == "serial") {
    if (!Once(key, error)) return false;
    if (w.size() != 2 || w[1].size() > 30 || !SafeName(w[1])) {
      return Fail(
          "\"serial\" needs 1 to 30 letters, digits, '.', '_' or '-', not starting with '.'",
          error);
    }
    d_->identity.serial = std::string(w[1]);
    return true;
  }
  if (key == "transport") {
    if (!Range(key, w, &d_->geometry.transport, 1, error)) return false;
    // The transport geometry page must fit one MODE SENSE(6) answer.
    if (d_->geometry.transport.count > 16) return Fail("\"transport\" allows at most 16", error);
    return true;
  }
  if (key == "storage") return Range(key, w, &d_->geometry.storage, 1, error);
  if (key == "import_export") return Range(key, w, &d_->geometry.import_export, 0, error);
  if (key == "data_transfer") return Range(key, w, &d_->geometry.data_transfer, 0, error);
  if (key == "cartridge" || key == "cleaning") {
    bool cleaning = key == "cleaning";
    // The address is given once for the whole line; a cleaning line takes exactly one tag, a
    // cartridge line one or more.
    if (w.size() < 3 || (cleaning && w.size() != 3) || !ParseNumber(w[1], 0xFFFF, &v)) {
      return Fail(
          cleaning ? "\"cleaning\" needs ADDRESS TAG" : "\"cartridge\" needs ADDRESS TAG [TAG...]",
          error);
    }
    // Tags fill consecutive elements: "cartridge 0x20 A1 A2" has A1 at i = 2 for 0x20 and A2 at i
    // = 3 for 0x21.
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (!Place(v + static_cast<std::uint32_t>(i - 2), w[i], cleaning, error)) return false;
    }
    return true;
  }
  if (key == "volume_tags" || key == "medium_types") {
    if (!Once(key, error)) return false;
    if (w.size() != 2 || (w[1] != "yes" && w[1] != "no")) {
      return Fail("\"" + std::string(key) + "\" needs yes or no", error);
    }
    bool& reported =
        key == "volume_tags" ? d_->reporting.volume_tags : d_->reporting.medium_types;
    reported = w[1] == "yes";
    return true;
  }
  if (key == "move_time_ms") return Small(key, w, 0xFFFFFFFE, &d_->move_time_ms, error);
  if (key == "initialize_time_ms") {
    // Remembers that the key was given, so that an explicit 0 is kept and not replaced by the move
    // time in Finish.
    initialize_given_ = true;
    return Small(key, w, 0xFFFFFFFE, &d_->initialize_time_ms, error);
  }
  if (key == "port") {
    // The port is optional and Small fills a plain number, so the value goes through v. A port
    // that is not given stays without a value.
    if (!Small(key, w, 255, &v, error)) return false;
    d_->port = v;
    return true;
  }
  if (key == "bus" || key == "target" || key == "lun") {
    if (!Small(key, w, 255, &v, error)) return false;
    std::uint8_t& field = key == "bus" ? d_->bus : key == "target" ? d_->target : d_->lun;
    field = static_cast<std::uint8_t>(v);
    return true;
  }
  if (key == "driver") {
    if (!Once(key, error)) return false;
    if (w.size() != 2 || w[1].size() > 30 || !SafeName(w[1])) {
      return Fail("\"driver\" needs a name of 1 to 30 letters, digits, '.', '_' or '-'", error);
    }
    d_->driver = std::string(w[1]);
    return true;
  }
  if (key == "command_log") {
    if (!Once(key, error)) return false;
    if (rest.empty()) return Fail("\"command_log\" needs a file name", error);
    // A description names a file of the machine, never one elsewhere.
    const std::filesystem::path file(rest);
    bool leaves = file.is_absolute();
    // Looks at whole path components: "a..b" passes, while "logs/../x" is refused although it
    // would resolve below the root.
    for (const auto& part : file) leaves |= part == "..";
    if (leaves) {
      return Fail("\"command_log\" names a file under the machine root, and " +
                      std::string(rest) + " is not one (no absolute path, no \"..\")",
                  error);
    }
    d_->command_log = std::string(rest);
    return true;
  }
  if (key == "fault") {
    std::string why;
    // AddFault knows neither file nor line, so Fail adds both to its message.
    if (!AddFault(rest, &d_->faults, &why)) return Fail(why, error);
    return true;
  }
  return Fail("unknown key \"" + std::string(key) + "\"", error);
}

// Checks what no single line can show. The first failure ends it, and missing keys and overlaps
// are reported without a line number, as they belong to no one line.
bool Parser::Finish(std::string* error) {
  for (const char* key : {"vendor", "product", "revision", "serial", "transport", "storage"}) {
    if (seen_.count(key) == 0) {
      *error = std::string(file_) + ": \"" + key + "\" is missing";
      return false;
    }
  }
  const Geometry& g = d_->geometry;
  const std::pair<const char*, const ElementRange*> ranges[] = {
      {"transport", &g.transport},
      {"storage", &g.storage},
      {"import_export", &g.import_export},
      {"data_transfer", &g.data_transfer}};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = i + 1; j < 4; ++j) {
      const ElementRange& a = *ranges[i].second;
      const ElementRange& b = *ranges[j].second;
      // The ranges are half open, so neighbours may touch: 0x20 to 0x24 and 0x24 to 0x26 do not
      // overlap. Empty ranges must be skipped, because one starting at 5 would otherwise count as
      // lying inside 0 to 10.
      if (a.count > 0 && b.count > 0 && a.first < b.end() && b.first < a.end()) {
        *error = std::string(file_) + ": \"" + ranges[i].first + "\" and \"" + ranges[j].first +
                 "\" share element addresses";
        return false;
      }
    }
  }
  // Runs in address order, so with several misplaced cartridges the lowest address is reported,
  // not the earliest line.
  for (const auto& [address, line] : placed_at_) {
    std::optional<ElementType> t = g.TypeOf(address);
    if (!t || (*t != ElementType::kStorage && *t != ElementType::kImportExport)) {
      line_ = line;
      std::ostringstream m;
      m << "cartridge at element 0x" << std::hex << address
        << ", which is not a storage or import/export element";
      return Fail(m.str(), error);
    }
  }
  // Done last because move_time_ms may stand on any line.
  if (!initialize_given_) d_->initialize_time_ms = d_->move_time_ms;
  return true;
}

}  // namespace

// The plan changes only once the whole fault has been read. Faults add up over calls; a second one
// for the same move number replaces the first of its kind.
bool AddFault(std::string_view fault_text, FaultPlan* plan, std::string* error) {
  std::vector<std::string_view> w = Words(fault_text);
  std::uint32_t n, a, b;
  if (w.empty()) {
    *error = "\"fault\" needs a kind: becoming_ready, unit_attention, fail_move or slow_move";
    return false;
  }
  if (w[0] == "becoming_ready" && w.size() == 2 && ParseNumber(w[1], 0xFFFFFFFE, &n)) {
    plan->becoming_ready_ms = n;
    return true;
  }
  if (w[0] == "unit_attention" && w.size() == 1) {
    plan->unit_attention = true;
    return true;
  }
  // Word counts are tested before words are indexed. Moves count from 1, so 0 is refused, and a
  // fail_move with an ASC but no ASCQ (3 words) falls through to the malformed message.
  if (w[0] == "fail_move" && (w.size() == 2 || w.size() == 4) &&
      ParseNumber(w[1], 0xFFFFFFFF, &n) && n > 0) {
    scsi::SenseCode code = scsi::kSenseLoadEjectFailed;
    if (w.size() == 4) {
      // A code without 0x is decimal here too: "15" means 0x0F, not 0x15.
      if (!ParseNumber(w[2], 0xFF, &a) || !ParseNumber(w[3], 0xFF, &b)) {
        *error = "\"fault fail_move\" needs N [ASC ASCQ] with ASC and ASCQ up to 0xFF";
        return false;
      }
      code = {scsi::kHardwareError, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
    }
    plan->failed_moves[n] = code;
    return true;
  }
  if (w[0] == "slow_move" && w.size() == 3 && ParseNumber(w[1], 0xFFFFFFFF, &n) && n > 0 &&
      ParseNumber(w[2], 0xFFFFFFFE, &a)) {
    plan->slow_moves[n] = a;
    return true;
  }
  *error = "malformed fault \"" + std::string(Trim(fault_text)) +
           "\" (becoming_ready MS, unit_attention, fail_move N [ASC ASCQ], slow_move N MS)";
  return false;
}

// Line numbers start at 1 and count blank and comment lines too. An empty text reaches Finish,
// which reports the first required key as missing.
bool ParseDescription(std::string_view text, std::string_view file_name, Description* out,
                      std::string* error) {
  *out = Description{};
  Parser parser(file_name, out);
  int number = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    ++number;
    if (line.find('\0') != std::string_view::npos) {
      *error = std::string(file_name) + ":" + std::to_string(number) + ": a zero byte in the text";
      return false;
    }
    if (!parser.Line(number, line, error)) return false;
    // The last line may lack its newline. With one, the text is empty after the removal and the
    // loop ends without an extra line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return parser.Finish(error);
}

bool LoadDescription(const std::filesystem::path& file, Description* out, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = file.string() + ": cannot read the library description";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *error = file.string() + ": cannot read the library description";
    return false;
  }
  // Both strings are temporaries that live until the call returns, which is long enough because
  // the Description keeps copies and no views.
  return ParseDescription(text.str(), file.string(), out, error);
}

}  // namespace tessera::changer_sim
