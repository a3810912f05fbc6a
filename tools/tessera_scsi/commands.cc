/*
 * Implements the subcommands of the tessera-scsi tool and the table that binds their names to
 * handlers. A handler that talks to a device calls Open, which picks the target out of the command
 * line, checks the word count and returns a Session; the handler builds a CDB, sends it through
 * Session::Run and prints text or JSON. Commands that move cartridges first read the whole library
 * into a Library, because slot and drive numbers exist only relative to the elements the device
 * reports, and then end in MoveElements. Handlers return 0 on success, 1 when the device or the
 * state of the library stands in the way, and 2 when the command line or the target is refused.
 */
#include "tools/tessera_scsi/commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "cli/device_address.h"
#include "platform/kernel_scsi_devices.h"
#include "platform/machine_check.h"
#include "platform/registry.h"
#include "port_client/device_map_reader.h"
#include "raw_scsi/scsi_codes.h"
#include "tools/tessera_scsi/element_report.h"
#include "tools/tessera_scsi/sense_text.h"
#include "tools/tessera_scsi/target.h"

namespace tessera::tools {
namespace {

// Accepts decimal or 0x-prefixed hex and takes the whole text or nothing: empty text, a sign,
// trailing characters, overflow and values above max all give nullopt. "0x20" gives 32, while
// "010" gives 10 because a leading zero does not mean octal.
std::optional<unsigned> ParseNumber(std::string_view text, unsigned max) {
  int base = 10;
  // The prefix is stripped only when something follows it, so a bare "0x" stays in base 10, stops
  // at the 'x' and is rejected by the end check below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // from_chars stops without an error at the first character it can't use, so comparing end with
  // the end of the text is what rejects input such as "12abc". Overflow of unsigned shows up in
  // ec, before max matters.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) {
    return std::nullopt;
  }
  return v;
}

// The buffer fits "0xffff" and its terminator; callers pass 16-bit element addresses, and a wider
// value could be cut short.
std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

// One target and the commands the reports need, each printing why it
// failed.
class Session {
 public:
  // The session owns the target but only refers to err, so the stream must outlive the session.
  Session(std::unique_ptr<Target> target, std::optional<std::uint32_t> timeout, std::ostream& err)
      : target_(std::move(target)), timeout_(timeout), err_(err) {}

  Target& target() { return *target_; }

  // Sends a command; on failure prints "<what> failed: ..." and returns false.
  bool Run(const char* what, std::span<const std::uint8_t> cdb, Direction direction,
           std::span<std::uint8_t> data, std::uint32_t* transferred = nullptr, bool quiet = false) {
    // Opcodes that make the picker travel get the long default timeout; 0x07 is INITIALIZE ELEMENT
    // STATUS, as sent by Inventory. A timeout given by the user replaces either default.
    const bool picker_work = !cdb.empty() && (cdb[0] == scsi::kMoveMedium || cdb[0] == 0x07);
    ScsiResult r = target_->Execute(
        cdb, direction, data,
        timeout_.value_or(picker_work ? kMoveTimeoutSeconds : kQuestionTimeoutSeconds));
    // Stored before the result is examined, so the caller sees the byte count of a failed command
    // too.
    if (transferred != nullptr) *transferred = r.transferred;
    if (r.result == 0) return true;
    // Quiet mode is for optional questions where the caller has a fallback; the caller learns of
    // the failure from the return value alone.
    if (quiet) return false;
    if (!r.delivered) {
      // Nothing answered: what the command was, and the sense made up for
      // it, say nothing more.
      if (std::string why = target_->WhyUnreachable(); !why.empty()) {
        err_ << "tessera-scsi: " << why << "\n";
        return false;
      }
    }
    err_ << "tessera-scsi: " << what << " failed on " << target_->Name() << ": ";
    if (!r.delivered) {
      err_ << "not delivered";
    } else {
      err_ << StatusName(static_cast<std::uint8_t>(r.result));
    }
    // An all-zero sense code carries no information and is left out of the message.
    if (scsi::SenseCodeOf(r.sense) != scsi::SenseCode{}) {
      err_ << ", sense " << DescribeSense(r.sense);
    }
    err_ << "\n";
    return false;
  }

  // Fills g with the first address and the count for each element type, which ReadType needs to
  // build its requests. A failed command and an answer that can't be parsed both print a message
  // and return false.
  bool ElementGeometryPage(ElementGeometry* g) {
    std::uint8_t data[255] = {};
    // The allocation length is a single byte in the 6-byte CDB, so 255 is the largest buffer it
    // can announce.
    const std::uint8_t cdb[6] = {scsi::kModeSense6, 0x08, 0x1D, 0, sizeof data, 0};
    std::uint32_t got = 0;
    if (!Run("MODE SENSE", cdb, Direction::kIn, data, &got)) return false;
    // Just the bytes that arrived are parsed; the zero-filled rest of the buffer must not pass for
    // data.
    if (!ParseElementAddressPage(std::span<const std::uint8_t>(data, got), g)) {
      err_ << "tessera-scsi: " << target_->Name()
           << " answered MODE SENSE without an element address assignment page\n";
      return false;
    }
    return true;
  }

  // Every element, type by type, with volume tags when the device reads them.
  bool AllElements(std::vector<ElementInfo>* out) {
    ElementGeometry g;
    if (!ElementGeometryPage(&g)) return false;
    out->clear();
    // Types run 1 picker, 2 slot, 3 mail slot, 4 drive, so the result is grouped in that order.
    // Types with a count of zero are skipped and never asked for. When false is returned, out may
    // already hold the elements of earlier types.
    for (std::uint8_t type = 1; type <= 4; ++type) {
      if (g.count[type] == 0) continue;
      std::vector<ElementInfo> part;
      // The request with volume tags goes first and quietly, since a device may refuse it; the
      // plain request follows only if that fails, and is the one whose error the user sees.
      if (!ReadType(type, g, true, &part, true) && !ReadType(type, g, false, &part, false)) {
        return false;
      }
      out->insert(out->end(), part.begin(), part.end());
    }
    return true;
  }

 private:
  // Asks for all elements of one type in a single READ ELEMENT STATUS and parses the answer into
  // out. The type's count in g should not be zero; AllElements sees to that.
  bool ReadType(std::uint8_t type, const ElementGeometry& g, bool voltag,
                std::vector<ElementInfo>* out, bool quiet) {
    // 16 bytes of headers plus a descriptor per element, with 48 bytes allowed for one with a
    // volume tag and 12 without. Twenty slots need 16 + 20 * 48 = 976 bytes with tags and 256
    // without. The largest count, 65535, gives 3145696, which still fits the 3-byte length field
    // of the CDB.
    const std::uint32_t alloc = 16 + std::uint32_t{g.count[type]} * (voltag ? 48 : 12);
    std::vector<std::uint8_t> data(alloc);
    std::uint8_t cdb[12] = {scsi::kReadElementStatus,
                            static_cast<std::uint8_t>((voltag ? 0x10 : 0) | type)};
    scsi::PutBe16(cdb + 2, g.first[type]);
    scsi::PutBe16(cdb + 4, g.count[type]);
    scsi::PutBe24(cdb + 7, alloc);
    std::uint32_t got = 0;
    if (!Run("READ ELEMENT STATUS", cdb, Direction::kIn, data, &got, quiet)) return false;
    if (!ParseElementStatus(std::span<const std::uint8_t>(data.data(), got), out)) {
      if (!quiet) {
        err_ << "tessera-scsi: " << target_->Name()
             << " answered READ ELEMENT STATUS with malformed data\n";
      }
      return false;
    }
    return true;
  }

  std::unique_ptr<Target> target_;
  std::optional<std::uint32_t> timeout_;
  std::ostream& err_;
};

// The target (-f, else the first word) and the command's other words, when
// their number is from `min` to `max`; prints why not.
struct Opened {
  std::optional<Session> session;
  std::vector<std::string> words;
  // Exit code for the handler to return; it is nonzero exactly when session is empty, so handlers
  // test session and pass this on.
  int refusal = 0;
};

// min and max count the words left after the target is taken out. With min and max both 2, "move
// TARGET A B" and "move -f TARGET A B" are both accepted and leave the words A and B.
Opened Open(const Invocation& inv, std::size_t min, std::size_t max, std::ostream& err) {
  Opened o;
  std::vector<std::string> words = inv.args;
  std::string name;
  // With -f every word belongs to the command; without it the first word is always taken as the
  // target, even if the user meant it as a slot or drive.
  if (inv.device) {
    name = *inv.device;
  } else if (!words.empty()) {
    name = words.front();
    words.erase(words.begin());
  } else {
    err << "tessera-scsi: the device is missing: give it first or with -f DEVICE\n";
    o.refusal = 2;
    return o;
  }
  // Checked before the target is opened, so a usage mistake is reported without contacting a
  // device.
  if (words.size() < min || words.size() > max) {
    err << "tessera-scsi: " << (words.size() < min ? "too few" : "too many") << " arguments";
    if (inv.command != nullptr) {
      err << "; usage: tessera-scsi " << inv.command->name << " " << inv.command->usage;
    }
    err << "\n";
    o.refusal = 2;
    return o;
  }
  std::string error;
  std::unique_ptr<Target> t = OpenTarget(name, &error);
  if (!t) {
    err << "tessera-scsi: " << error << "\n";
    o.refusal = 2;
    return o;
  }
  // Built in place because the stream reference inside Session rules out assigning one.
  o.session.emplace(std::move(t), inv.timeout_seconds, err);
  o.words = std::move(words);
  return o;
}

// INQUIRY text fields are padded with spaces and carry no terminator, hence the explicit length.
// For a field of nothing but spaces find_last_not_of gives npos, npos + 1 wraps to 0 and the whole
// string is erased.
std::string Trimmed(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

int Inquiry(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 0, 0, err);
  if (!o.session) return o.refusal;
  Session* s = &*o.session;
  std::uint8_t data[96] = {};
  const std::uint8_t cdb[6] = {scsi::kInquiry, 0, 0, 0, sizeof data, 0};
  std::uint32_t got = 0;
  if (!s->Run("INQUIRY", cdb, Direction::kIn, data, &got)) return 1;
  // The last field used, the revision, occupies bytes 32 to 35, so a shorter answer would have
  // zero filler printed as device data.
  if (got < 36) {
    err << "tessera-scsi: INQUIRY answer of " << got << " bytes is too short\n";
    return 1;
  }
  // The low five bits hold the device type; the upper three are a separate field and must be
  // masked off before comparing.
  const unsigned type_code = data[0] & 0x1F;
  const char* type_name = type_code == 0x08   ? "medium changer"
                          : type_code == 0x01 ? "tape drive"
                                              : "";
  std::string serial;
  std::uint8_t page[255] = {};
  const std::uint8_t serial_cdb[6] = {scsi::kInquiry, 1, 0x80, 0, sizeof page, 0};
  // The serial number page is optional for a device, so this runs quietly and a failure just
  // leaves serial empty. Four bytes are needed before the length at page[3] can be used and got -
  // 4 can't wrap.
  if (s->Run("INQUIRY (unit serial number)", serial_cdb, Direction::kIn, page, &got, true) &&
      got >= 4) {
    // The device's own length is capped by what arrived: a length of 20 in an answer of 14 bytes
    // yields 10 characters.
    serial = Trimmed(page + 4, std::min<std::size_t>(page[3], got - 4));
  }
  if (inv.json) {
    PrintJson(out, {{"device", s->target().Name()},
                    {"vendor", Trimmed(data + 8, 8)},
                    {"product", Trimmed(data + 16, 16)},
                    {"revision", Trimmed(data + 32, 4)},
                    {"type", type_code},
                    {"type_name", type_name},
                    {"serial", serial}});
    return 0;
  }
  char type[40];
  // Known types read like "0x08 (medium changer)"; for others the name is empty, the parentheses
  // vanish and only the code is printed.
  std::snprintf(type, sizeof type, "0x%02x%s%s%s", type_code, *type_name ? " (" : "", type_name,
                *type_name ? ")" : "");
  out << "Vendor:    " << Trimmed(data + 8, 8) << "\n"
      << "Product:   " << Trimmed(data + 16, 16) << "\n"
      << "Revision:  " << Trimmed(data + 32, 4) << "\n"
      << "Type:      " << type << "\n";
  // Text output drops the line when there is no serial number, whereas JSON keeps the key with an
  // empty string.
  if (!serial.empty()) out << "Serial:    " << serial << "\n";
  return 0;
}

const char* TypeName(std::uint8_t type) {
  switch (type) {
    case 1:
      return "picker";
    case 2:
      return "slot";
    case 3:
      return "mail slot";
    case 4:
      return "drive";
    default:
      return "element";
  }
}

nlohmann::ordered_json StatusJson(const std::string& name,
                                  const std::vector<ElementInfo>& elements) {
  // Numbers as the text report gives them: pickers and drives from 0, slots
  // from 1 in address order with the mail slots after them.
  std::vector<ElementInfo> sorted = elements;
  // The device report comes grouped by type, so sorting by address is what makes the running
  // numbers below follow addresses.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ElementInfo& a, const ElementInfo& b) {
    return a.address < b.address;
  });
  ElementNumbering numbers(elements);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  unsigned pickers = 0, drives = 0;
  std::vector<std::uint16_t> storage;
  // Two passes put all slots ahead of all mail slots even if the mail slots have lower addresses.
  // With slots at 0x1000 and 0x1001 and a mail slot at 0x0010, the numbers are 1, 2 and 3 in that
  // order.
  for (const ElementInfo& e : sorted) {
    if (e.type == 2) storage.push_back(e.address);
  }
  for (const ElementInfo& e : sorted) {
    if (e.type == 3) storage.push_back(e.address);
  }
  // Gives the 1-based position in storage, or JSON null for an address that is no slot or mail
  // slot, such as a source that names another kind of element.
  auto slot_number = [&](std::uint16_t address) -> nlohmann::ordered_json {
    for (std::size_t i = 0; i < storage.size(); ++i) {
      if (storage[i] == address) return i + 1;
    }
    return nullptr;
  };
  // Output order is pickers, drives, slots, mail slots. The picker and drive counters advance as
  // elements are emitted, so their numbers rely on sorted being walked in address order.
  for (const std::uint8_t type : {1, 4, 2, 3}) {
    for (const ElementInfo& e : sorted) {
      if (e.type != type) continue;
      nlohmann::ordered_json number = type == 1   ? nlohmann::ordered_json(pickers++)
                                      : type == 4 ? nlohmann::ordered_json(drives++)
                                                  : slot_number(e.address);
      list.push_back({{"type", TypeName(e.type)},
                      {"number", number},
                      {"address", e.address},
                      {"full", e.full},
                      {"source_slot", e.source ? slot_number(*e.source) : nullptr},
                      {"volume_tag", e.volume_tag}});
    }
  }
  return {{"device", name}, {"elements", list}};
}

int Status(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 0, 0, err);
  if (!o.session) return o.refusal;
  std::vector<ElementInfo> elements;
  if (!o.session->AllElements(&elements)) return 1;
  if (inv.json) {
    PrintJson(out, StatusJson(o.session->target().Name(), elements));
  } else {
    out << FormatStatus(o.session->target().Name(), elements);
  }
  return 0;
}

// "slot:N", "drive:N" (numbers as status shows them) or an element address.
std::optional<std::uint16_t> ElementArgument(const std::string& text,
                                             const ElementNumbering& numbers) {
  // Returns a number only if the text starts with the prefix and the rest parses completely. A bad
  // rest such as "slot:x" falls through to the plain address attempt, which fails on the letters,
  // so the result is still nullopt.
  auto number_after = [&](std::string_view prefix) -> std::optional<unsigned> {
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    return ParseNumber(std::string_view(text).substr(prefix.size()), 0xFFFF);
  };
  if (auto n = number_after("slot:")) return numbers.StorageAddress(*n);
  if (auto n = number_after("drive:")) return numbers.DriveAddress(*n);
  // A bare number is an element address, not a slot number: "32" and "0x20" name the same element.
  // It is accepted on its range alone, without being looked up among the library's elements.
  if (auto a = ParseNumber(text, 0xFFFF)) return static_cast<std::uint16_t>(*a);
  return std::nullopt;
}

// A library's elements and what a move needs of them.
struct Library {
  std::vector<ElementInfo> elements;
  // Empty until Read has succeeded; Element and MoveElements dereference it without a check, so
  // Read must come first.
  std::optional<ElementNumbering> numbers;
  std::uint16_t transport = 0;

  // Takes a snapshot of the library. Moves made afterwards do not update it, so code that moves
  // twice has to allow for that itself.
  bool Read(Session& s) {
    if (!s.AllElements(&elements)) return false;
    numbers.emplace(elements);
    for (const ElementInfo& e : elements) {
      // The first picker reported does all the moves. If the library reports none, transport keeps
      // its initial 0.
      if (e.type == 1) {
        transport = e.address;
        break;
      }
    }
    return true;
  }
  // The pointer refers into elements and is valid until that vector changes; nullptr means the
  // library did not report the address.
  const ElementInfo* Find(std::uint16_t address) const {
    for (const ElementInfo& e : elements) {
      if (e.address == address) return &e;
    }
    return nullptr;
  }
};

// The common last step of the commands that move cartridges. It doesn't check whether the source
// is full or the destination empty: the device decides, and Run prints its refusal. Returns the
// exit code.
int MoveElements(Session& s, const Library& lib, std::uint16_t from, std::uint16_t to,
                 std::ostream& out) {
  std::uint8_t cdb[12] = {scsi::kMoveMedium};
  scsi::PutBe16(cdb + 2, lib.transport);
  scsi::PutBe16(cdb + 4, from);
  scsi::PutBe16(cdb + 6, to);
  if (!s.Run("MOVE MEDIUM", cdb, Direction::kNone, {})) return 1;
  out << "Moved " << lib.numbers->Name(from) << " (" << Hex4(from) << ") to "
      << lib.numbers->Name(to) << " (" << Hex4(to) << ")\n";
  return 0;
}

// Resolves a command word to an address and prints the complaint itself, so callers just return 2
// on nullopt. An empty kind is for Move, whose words may be of either sort.
std::optional<std::uint16_t> Element(const Library& lib, const std::string& text,
                                     std::string_view kind, std::ostream& err) {
  std::optional<std::uint16_t> a = ElementArgument(text, *lib.numbers);
  if (!a) {
    err << "tessera-scsi: " << (kind.empty() ? "" : std::string(kind) + " ") << text
        << " is no element of this library ('tessera-scsi status' shows its slots and "
           "drives)\n";
  }
  return a;
}

int Move(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 2, 2, err);
  if (!o.session) return o.refusal;
  Library lib;
  if (!lib.Read(*o.session)) return 1;
  const std::optional<std::uint16_t> from = Element(lib, o.words[0], "", err);
  // The destination is resolved only once the source is valid, so the user gets one complaint at a
  // time.
  const std::optional<std::uint16_t> to = from ? Element(lib, o.words[1], "", err) : std::nullopt;
  if (!from || !to) return 2;
  return MoveElements(*o.session, lib, *from, *to, out);
}

int Load(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 1, 2, err);
  if (!o.session) return o.refusal;
  Library lib;
  if (!lib.Read(*o.session)) return 1;
  // Adding the prefix here forces the word to be a slot number: "5" becomes "slot:5", while
  // "slot:5" becomes "slot:slot:5" and is refused. An element address can't be given this way;
  // Move takes those.
  const auto from = Element(lib, "slot:" + o.words[0], "slot", err);
  const auto to =
      from ? Element(lib, "drive:" + (o.words.size() > 1 ? o.words[1] : "0"), "drive", err)
           : std::nullopt;
  if (!from || !to) return 2;
  return MoveElements(*o.session, lib, *from, *to, out);
}

int Unload(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 0, 2, err);
  if (!o.session) return o.refusal;
  Library lib;
  if (!lib.Read(*o.session)) return 1;
  // The drive is the last word, so a single word names the drive and not the slot: "unload 1"
  // empties drive 1 into its source slot, and "unload 5 1" empties drive 1 into slot 5.
  const std::string drive = o.words.empty() ? "0" : o.words.back();
  const auto from = Element(lib, "drive:" + drive, "drive", err);
  if (!from) return 2;
  std::optional<std::uint16_t> to;
  if (o.words.size() == 2) {
    to = Element(lib, "slot:" + o.words[0], "slot", err);
    if (!to) return 2;
  } else {
    // Without a slot the destination has to come from the drive's own record, so the drive must be
    // full and must report a source. With an explicit slot neither is checked here and the device
    // has the final say.
    const ElementInfo* e = lib.Find(*from);
    if (e == nullptr || !e->full) {
      err << "tessera-scsi: drive " << drive << " is empty\n";
      return 1;
    }
    if (!e->source) {
      err << "tessera-scsi: drive " << drive
          << " does not know the slot its cartridge came from; give the slot: unload SLOT " << drive
          << "\n";
      return 1;
    }
    // The source is already an element address, so it needs no translation through the slot
    // numbers.
    to = *e->source;
  }
  return MoveElements(*o.session, lib, *from, *to, out);
}

int Transfer(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 2, 2, err);
  if (!o.session) return o.refusal;
  Library lib;
  if (!lib.Read(*o.session)) return 1;
  const auto from = Element(lib, "slot:" + o.words[0], "slot", err);
  const auto to = from ? Element(lib, "slot:" + o.words[1], "slot", err) : std::nullopt;
  if (!from || !to) return 2;
  return MoveElements(*o.session, lib, *from, *to, out);
}

// first, next and last: the drive gets the first full slot, the next full
// slot after the one it holds (which goes back first), or the last one.
int Sequential(const Invocation& inv, std::ostream& out, std::ostream& err, int which) {
  Opened o = Open(inv, 0, 1, err);
  if (!o.session) return o.refusal;
  Library lib;
  if (!lib.Read(*o.session)) return 1;
  const std::string drive = o.words.empty() ? "0" : o.words[0];
  const auto drive_address = Element(lib, "drive:" + drive, "drive", err);
  if (!drive_address) return 2;
  std::vector<std::uint16_t> full;
  // Slot numbers are tried from 1 until one has no address, which ends the loop. The type test
  // admits storage slots alone, so cartridges in mail slots are never picked.
  for (unsigned n = 1;; ++n) {
    const std::optional<std::uint16_t> a = lib.numbers->StorageAddress(n);
    if (!a) break;
    const ElementInfo* e = lib.Find(*a);
    if (e != nullptr && e->type == 2 && e->full) full.push_back(*a);
  }
  const ElementInfo* d = lib.Find(*drive_address);
  std::optional<std::uint16_t> after;
  if (d != nullptr && d->full) {
    // Only next may start with a loaded drive, and then only if the drive knows which slot to
    // return the cartridge to; otherwise nothing is moved.
    if (which != 1 || !d->source) {
      err << "tessera-scsi: drive " << drive << " is full; unload it first\n";
      return 1;
    }
    after = *d->source;
    // The drive must be emptied before it can take another cartridge. This happens before a
    // successor is looked for, so when no later slot is full the command returns 1 with the old
    // cartridge back in its slot and the drive empty.
    if (const int r = MoveElements(*o.session, lib, *drive_address, *after, out); r != 0) return r;
  }
  std::optional<std::uint16_t> pick;
  if (which == 0 && !full.empty()) pick = full.front();
  if (which == 2 && !full.empty()) pick = full.back();
  if (which == 1) {
    for (const std::uint16_t a : full) {
      // Takes the first full slot with an address above the returned cartridge's. With slots 1, 3
      // and 4 full and a cartridge from slot 2 in the drive, slot 3 is chosen; there is no wrap to
      // slot 1 at the end. With an empty drive after is unset and next behaves like first.
      if (!after || a > *after) {
        pick = a;
        break;
      }
    }
  }
  if (!pick) {
    err << "tessera-scsi: no full slot " << (which == 1 ? "after the drive's" : "to load") << "\n";
    return 1;
  }
  return MoveElements(*o.session, lib, *pick, *drive_address, out);
}

// First, Next and Last exist to give Sequential the handler signature that the command table
// expects.
int First(const Invocation& inv, std::ostream& out, std::ostream& err) {
  return Sequential(inv, out, err, 0);
}
int Next(const Invocation& inv, std::ostream& out, std::ostream& err) {
  return Sequential(inv, out, err, 1);
}
int Last(const Invocation& inv, std::ostream& out, std::ostream& err) {
  return Sequential(inv, out, err, 2);
}

int Inventory(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 0, 0, err);
  if (!o.session) return o.refusal;
  // Run recognises this opcode and grants it the long timeout of a move.
  const std::uint8_t cdb[6] = {0x07, 0, 0, 0, 0, 0};  // INITIALIZE ELEMENT STATUS
  if (!o.session->Run("INITIALIZE ELEMENT STATUS", cdb, Direction::kNone, {})) return 1;
  out << "Inventory of " << o.session->target().Name() << " done\n";
  return 0;
}

int Eject(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 0, 0, err);
  if (!o.session) return o.refusal;
  // This opcode is not among those Run treats as picker work, so the eject gets the short default
  // timeout unless the user gives one.
  const std::uint8_t cdb[6] = {0x1B, 0, 0, 0, 0x02, 0};  // START STOP UNIT, LOEJ
  if (!o.session->Run("START STOP UNIT (eject)", cdb, Direction::kNone, {})) return 1;
  out << "Ejected " << o.session->target().Name() << "\n";
  return 0;
}

// Until the device answers TEST UNIT READY at all (GOOD or with sense: it
// is there), re-resolving the name each time so that a virtual changer
// whose adapter is still coming up is found once it is there.
int Wait(const Invocation& inv, std::ostream& out, std::ostream& err) {
  // Amounts to exactly one device, given by -f or as the single word. It is checked here because
  // the loop below hides what Open prints and would keep retrying a usage mistake until the time
  // is up.
  if ((inv.device ? 0u : 1u) + 0u > inv.args.size() || inv.args.size() > (inv.device ? 0u : 1u)) {
    err << "tessera-scsi: wait takes one device; usage: tessera-scsi wait [TARGET]\n";
    return 2;
  }
  const std::string name = inv.device ? *inv.device : inv.args[0];
  // A malformed address can never start to answer, so it is refused at once instead of after the
  // full wait.
  if (std::string error; !ParseDeviceAddress(name, &error)) {
    err << "tessera-scsi: " << error << "\n";
    return 2;
  }
  // Here the user's timeout limits the whole wait, not a single command; each attempt uses the
  // standard question timeout.
  const std::uint32_t limit_ms = inv.timeout_seconds.value_or(30) * 1000;
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  std::string last_problem;
  while (true) {
    // Collects what Open prints on a failed attempt, so that only the last problem is shown. It is
    // declared before o because the session keeps a reference to it.
    std::ostringstream quiet;
    Opened o = Open(inv, 0, 0, quiet);
    if (o.session) {
      const std::uint8_t cdb[6] = {scsi::kTestUnitReady, 0, 0, 0, 0, 0};
      // Execute is called directly because Run would count an answer with sense as a failure,
      // whereas here delivery alone decides.
      ScsiResult r =
          o.session->target().Execute(cdb, Direction::kNone, {}, kQuestionTimeoutSeconds);
      if (r.delivered) {
        if (told) err << "\n";
        out << o.session->target().Name() << " answers\n";
        return 0;
      }
      last_problem = o.session->target().WhyUnreachable();
    } else {
      last_problem = quiet.str();
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    // The limit is tested after an attempt, so there is always at least one, even with a timeout
    // of 0, and a slow last attempt can stretch the wait beyond the limit.
    if (waited >= limit_ms) {
      if (told) err << "\n";
      err << "tessera-scsi: " << name << " did not answer within " << limit_ms / 1000 << " s";
      if (!last_problem.empty()) err << " (" << last_problem << ")";
      err << "\n";
      return 1;
    }
    // Devices that answer within the first second cause no notice. The notice leaves its line
    // open, and told makes both exits finish that line before printing more.
    if (!told && waited >= 1000) {
      err << "tessera-scsi: waiting for " << name << " to answer ...";
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Prints 16 bytes a line behind the offset of the first: 20 bytes give a line at 0000 and one at
// 0010 with four bytes.
void HexDump(std::ostream& out, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 16) {
    char line[80];
    int n = std::snprintf(line, sizeof line, "  %04zx:", i);
    for (std::size_t j = i; j < std::min(bytes.size(), i + 16); ++j) {
      // n is the running write position. A full line takes 7 characters for a 4-digit offset and
      // 16 * 3 for the bytes, 55 in all, well inside the buffer.
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02x", bytes[j]);
    }
    out << line << "\n";
  }
}

int ModeSense(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Opened o = Open(inv, 0, 1, err);
  if (!o.session) return o.refusal;
  Session* s = &*o.session;
  unsigned page = 0x1D;
  if (!o.words.empty()) {
    // Page codes have six bits, so 0x3F is the highest accepted; as a request it stands for all
    // pages, which is why the answer is walked in a loop.
    std::optional<unsigned> p = ParseNumber(o.words[0], 0x3F);
    if (!p) {
      err << "tessera-scsi: page " << o.words[0] << " is not a page code (0 to 0x3F)\n";
      return 2;
    }
    page = *p;
  }
  std::uint8_t data[255] = {};
  const std::uint8_t cdb[6] = {scsi::kModeSense6, 0x08, static_cast<std::uint8_t>(page), 0,
                               sizeof data,       0};
  std::uint32_t got = 0;
  if (!s->Run("MODE SENSE", cdb, Direction::kIn, data, &got)) return 1;
  // The first byte counts the bytes after itself, hence the + 1, and the result is capped by what
  // arrived. An empty answer gives end = 0 and the loop never runs.
  std::size_t end = std::min<std::size_t>(got, std::size_t{data[0]} + 1);
  // Pages begin after the 4-byte header and the block descriptors, whose total length is in
  // data[3].
  std::size_t at = 4 + std::size_t{data[3]};
  static const char* kTypes[] = {"", "medium transport", "storage", "import/export",
                                 "data transfer"};
  static const char* kJsonTypes[] = {"", "pickers", "slots", "mail_slots", "drives"};
  nlohmann::ordered_json pages = nlohmann::ordered_json::array();
  // Both the page code and length bytes must lie within the answer before they are read. Length is
  // at least 2, so the loop advances even for an empty page.
  while (at + 2 <= end) {
    const std::uint8_t code = data[at] & 0x3F;
    const std::size_t length = 2 + std::size_t{data[at + 1]};
    // Clipped to the answer, so a page that claims more than was received is shown as far as it
    // goes.
    std::span<const std::uint8_t> p(data + at, std::min(length, end - at));
    if (inv.json) {
      nlohmann::ordered_json one = {{"page", code},
                                    {"bytes", std::vector<unsigned>(p.begin(), p.end())}};
      // 18 bytes are 2 of page header and four groups of 4, each a first address followed by a
      // count. For type 1 these are at offsets 2 and 4, for type 4 at 14 and 16. A shorter page is
      // not decoded: JSON keeps its raw bytes and text output falls back to the hex dump.
      if (code == 0x1D && p.size() >= 18) {
        for (int t = 1; t <= 4; ++t) {
          one[kJsonTypes[t]] = {{"first", scsi::Be16(&p[2 + 4 * (t - 1)])},
                                {"count", scsi::Be16(&p[4 + 4 * (t - 1)])}};
        }
      }
      pages.push_back(one);
    } else if (code == 0x1D && p.size() >= 18) {
      out << "Element address assignment (page 0x1D):\n";
      for (int t = 1; t <= 4; ++t) {
        char line[80];
        std::snprintf(line, sizeof line, "  %-17s %5u from 0x%04x\n", kTypes[t],
                      scsi::Be16(&p[4 + 4 * (t - 1)]), scsi::Be16(&p[2 + 4 * (t - 1)]));
        out << line;
      }
    } else {
      char head[32];
      std::snprintf(head, sizeof head, "Page 0x%02X:\n", code);
      out << head;
      HexDump(out, p);
    }
    at += length;
  }
  if (inv.json) PrintJson(out, {{"device", s->target().Name()}, {"pages", pages}});
  return 0;
}

// The device map's peripheral types in words.
std::string TypeInWords(const std::string& type) {
  if (type == "MediumChangerPeripheral") return "medium changer";
  if (type == "TapePeripheral") return "tape drive";
  return type;
}

// Other type numbers stay visible as text, for example "type 5".
std::string KernelTypeInWords(int type) {
  return type == 8 ? "medium changer" : type == 1 ? "tape drive" : "type " + std::to_string(type);
}

// Lists two independent sources in turn, the device map and the kernel's devices. Text rows are
// printed as they are found, while JSON is gathered into one array and printed at the end.
int List(const Invocation& inv, std::ostream& out, std::ostream& err) {
  if (!inv.args.empty() || inv.device) {
    err << "tessera-scsi: list takes no device; it lists them all\n";
    return 2;
  }
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  char line[160];
  std::snprintf(line, sizeof line, "%-18s %-14s %-16s %s\n", "ADDRESS", "DRIVER", "TYPE",
                "IDENTIFIER");
  if (!inv.json) out << line;
  std::error_code ec;
  // A machine without a registry has no devices; reading makes no registry.
  if (std::filesystem::exists(platform::RegistryPathName(), ec)) {
    for (portlink::DeviceMapUnit& unit : portlink::ReadDeviceMap()) {
      unit.identifier.erase(unit.identifier.find_last_not_of(' ') + 1);
      const std::string address = FormatAddress(unit.port, unit.bus, unit.target, unit.lun);
      // The virtual adapter is named for what it is, not by its registry
      // driver name; one word, so that scripts can match the column.
      const std::string driver = unit.on_virtual_adapter ? "virtual-adapter" : unit.driver;
      if (inv.json) {
        devices.push_back({{"address", address},
                           {"driver", driver},
                           {"type", TypeInWords(unit.type)},
                           {"virtual", unit.on_virtual_adapter},
                           {"identifier", unit.identifier}});
        continue;
      }
      std::snprintf(line, sizeof line, "%-18s %-14s %-16s %s\n", address.c_str(), driver.c_str(),
                    TypeInWords(unit.type).c_str(), unit.identifier.c_str());
      out << line;
    }
  }
  // The kernel's own SCSI generic devices, by the kernel's addresses.
  for (const platform::KernelScsiDevice& d : platform::KernelScsiDevices()) {
    const std::string address = FormatAddress(d.host, d.channel, d.target, d.lun);
    const std::string type = KernelTypeInWords(d.type);
    const std::string identifier = d.vendor + " " + d.model;
    if (inv.json) {
      devices.push_back({{"address", address},
                         {"driver", "kernel"},
                         {"type", type},
                         {"virtual", false},
                         {"identifier", identifier},
                         {"node", d.node}});
      continue;
    }
    std::snprintf(line, sizeof line, "%-18s %-14s %-16s %s (%s)\n", address.c_str(), "kernel",
                  type.c_str(), identifier.c_str(), d.node.c_str());
    out << line;
  }
  if (inv.json) PrintJson(out, {{"devices", devices}});
  return 0;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references and
// pointers to its entries stay valid. Open prints an entry's usage string when the word count is
// wrong, so it has to agree with the limits its handler passes. The flag before the handler is
// true for exactly the handlers that look at inv.json: List, Inquiry, Status and ModeSense.
const std::vector<ToolCommand>& Commands() {
  static const std::vector<ToolCommand> kCommands = {
      {"list", "",
       "Lists the SCSI devices of this machine's device map (simulated libraries, tape drives "
       "and the virtual adapter's changers) with their addresses, then the kernel's SCSI "
       "generic devices (/dev/sgN) with the kernel's host:channel:target:lun.",
       true, List},
      {"inquiry", "[TARGET]",
       "Shows the device's INQUIRY data: vendor, product, revision, device type and serial "
       "number.",
       true, Inquiry},
      {"status", "[TARGET]",
       "Shows every element of a medium changer: pickers, drives (with the slot a loaded "
       "cartridge came from), storage and import/export slots, full or empty, with volume "
       "tags. Slots count from 1, drives from 0.",
       true, Status},
      {"load", "[TARGET] SLOT [DRIVE]", "Moves the cartridge in SLOT into DRIVE (default 0).",
       false, Load},
      {"unload", "[TARGET] [SLOT] [DRIVE]",
       "Moves the cartridge in DRIVE (default 0) to SLOT, by default the slot it came from.", false,
       Unload},
      {"transfer", "[TARGET] SLOT SLOT", "Moves a cartridge from one slot to another.", false,
       Transfer},
      {"first", "[TARGET] [DRIVE]", "Loads the first full slot into DRIVE (default 0).", false,
       First},
      {"next", "[TARGET] [DRIVE]",
       "Puts DRIVE's cartridge back into its slot and loads the next full slot after it.", false,
       Next},
      {"last", "[TARGET] [DRIVE]", "Loads the last full slot into DRIVE (default 0).", false, Last},
      {"inventory", "[TARGET]",
       "Makes the library take stock of its cartridges (INITIALIZE ELEMENT STATUS).", false,
       Inventory},
      {"eject", "[TARGET]", "Asks the device to eject its medium (START STOP UNIT).", false, Eject},
      {"wait", "[TARGET]",
       "Waits until the device answers (a simulator or a virtual changer that is still "
       "starting); --timeout sets how long, default 30 seconds.",
       false, Wait},
      {"move", "[TARGET] SOURCE DESTINATION",
       "Moves a cartridge (MOVE MEDIUM) with the first picker. SOURCE and DESTINATION are "
       "slot:N or drive:N as status numbers them, or element addresses (0x0020).",
       false, Move},
      {"mode-sense", "[TARGET] [PAGE]",
       "Shows a mode page (default 0x1D, the element address assignment; 0x3F for all), "
       "decoded where known, else in hex.",
       true, ModeSense},
  };
  return kCommands;
}

}  // namespace tessera::tools
