#include "tools/tessera_scsi/commands.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>

#include "outside/cdbxfer/scsi_codes.h"
#include "platform/registry.h"
#include "platform/registry_store_check.h"
#include "tools/tessera_scsi/element_report.h"
#include "tools/tessera_scsi/sense_text.h"
#include "tools/tessera_scsi/target.h"

namespace tessera::tools {
namespace {

std::optional<unsigned> ParseNumber(std::string_view text, unsigned max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) {
    return std::nullopt;
  }
  return v;
}

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

// One target and the commands the reports need, each printing why it
// failed.
class Session {
 public:
  Session(std::unique_ptr<Target> target, std::ostream& err)
      : target_(std::move(target)), err_(err) {}

  Target& target() { return *target_; }

  // Sends a command; on failure prints "<what> failed: ..." and returns false.
  bool Run(const char* what, std::span<const std::uint8_t> cdb, Direction direction,
           std::span<std::uint8_t> data, std::uint32_t* transferred = nullptr, bool quiet = false) {
    ScsiResult r = target_->Execute(cdb, direction, data);
    if (transferred != nullptr) *transferred = r.transferred;
    if (r.result == 0) return true;
    if (quiet) return false;
    err_ << "tessera-scsi: " << what << " failed on " << target_->Name() << ": ";
    if (!r.delivered) {
      std::string why = target_->WhyUnreachable();
      err_ << "not delivered" << (why.empty() ? "" : " (" + why + ")");
    } else {
      err_ << StatusName(static_cast<std::uint8_t>(r.result));
    }
    if (scsi::SenseCodeOf(r.sense) != scsi::SenseCode{}) {
      err_ << ", sense " << DescribeSense(r.sense);
    }
    err_ << "\n";
    return false;
  }

  bool ElementGeometryPage(ElementGeometry* g) {
    std::uint8_t data[255] = {};
    const std::uint8_t cdb[6] = {scsi::kModeSense6, 0x08, 0x1D, 0, sizeof data, 0};
    std::uint32_t got = 0;
    if (!Run("MODE SENSE", cdb, Direction::kIn, data, &got)) return false;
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
    for (std::uint8_t type = 1; type <= 4; ++type) {
      if (g.count[type] == 0) continue;
      std::vector<ElementInfo> part;
      if (!ReadType(type, g, true, &part, true) && !ReadType(type, g, false, &part, false)) {
        return false;
      }
      out->insert(out->end(), part.begin(), part.end());
    }
    return true;
  }

 private:
  bool ReadType(std::uint8_t type, const ElementGeometry& g, bool voltag,
                std::vector<ElementInfo>* out, bool quiet) {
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
  std::ostream& err_;
};

// Opens the target named by args[0]; prints why not.
std::optional<Session> Open(const std::vector<std::string>& args, std::ostream& err) {
  std::string error;
  std::unique_ptr<Target> t = OpenTarget(args[0], &error);
  if (!t) {
    err << "tessera-scsi: " << error << "\n";
    return std::nullopt;
  }
  return Session(std::move(t), err);
}

std::string Trimmed(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

int Inquiry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<Session> s = Open(args, err);
  if (!s) return 2;
  std::uint8_t data[96] = {};
  const std::uint8_t cdb[6] = {scsi::kInquiry, 0, 0, 0, sizeof data, 0};
  std::uint32_t got = 0;
  if (!s->Run("INQUIRY", cdb, Direction::kIn, data, &got)) return 1;
  if (got < 36) {
    err << "tessera-scsi: INQUIRY answer of " << got << " bytes is too short\n";
    return 1;
  }
  char type[32];
  std::snprintf(type, sizeof type, "0x%02x%s", data[0] & 0x1F,
                (data[0] & 0x1F) == 0x08 ? " (medium changer)" : "");
  out << "Vendor:    " << Trimmed(data + 8, 8) << "\n"
      << "Product:   " << Trimmed(data + 16, 16) << "\n"
      << "Revision:  " << Trimmed(data + 32, 4) << "\n"
      << "Type:      " << type << "\n";
  std::uint8_t page[255] = {};
  const std::uint8_t serial_cdb[6] = {scsi::kInquiry, 1, 0x80, 0, sizeof page, 0};
  if (s->Run("INQUIRY (unit serial number)", serial_cdb, Direction::kIn, page, &got, true) &&
      got >= 4) {
    out << "Serial:    " << Trimmed(page + 4, std::min<std::size_t>(page[3], got - 4)) << "\n";
  }
  return 0;
}

int Status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<Session> s = Open(args, err);
  if (!s) return 2;
  std::vector<ElementInfo> elements;
  if (!s->AllElements(&elements)) return 1;
  out << FormatStatus(s->target().Name(), elements);
  return 0;
}

// "slot:N", "drive:N" (numbers as status shows them) or an element address.
std::optional<std::uint16_t> ElementArgument(const std::string& text,
                                             const ElementNumbering& numbers) {
  auto number_after = [&](std::string_view prefix) -> std::optional<unsigned> {
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    return ParseNumber(std::string_view(text).substr(prefix.size()), 0xFFFF);
  };
  if (auto n = number_after("slot:")) return numbers.StorageAddress(*n);
  if (auto n = number_after("drive:")) return numbers.DriveAddress(*n);
  if (auto a = ParseNumber(text, 0xFFFF)) return static_cast<std::uint16_t>(*a);
  return std::nullopt;
}

int Move(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<Session> s = Open(args, err);
  if (!s) return 2;
  std::vector<ElementInfo> elements;
  if (!s->AllElements(&elements)) return 1;
  ElementNumbering numbers(elements);
  std::optional<std::uint16_t> ends[2];
  for (int i = 0; i < 2; ++i) {
    ends[i] = ElementArgument(args[1 + i], numbers);
    if (!ends[i]) {
      err << "tessera-scsi: " << args[1 + i]
          << " is no element of this library (give slot:N, drive:N or an element address)\n";
      return 2;
    }
  }
  std::uint16_t transport = 0;
  for (const ElementInfo& e : elements) {
    if (e.type == 1) {
      transport = e.address;
      break;
    }
  }
  std::uint8_t cdb[12] = {scsi::kMoveMedium};
  scsi::PutBe16(cdb + 2, transport);
  scsi::PutBe16(cdb + 4, *ends[0]);
  scsi::PutBe16(cdb + 6, *ends[1]);
  if (!s->Run("MOVE MEDIUM", cdb, Direction::kNone, {})) return 1;
  out << "Moved " << numbers.Name(*ends[0]) << " (" << Hex4(*ends[0]) << ") to "
      << numbers.Name(*ends[1]) << " (" << Hex4(*ends[1]) << ")\n";
  return 0;
}

void HexDump(std::ostream& out, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 16) {
    char line[80];
    int n = std::snprintf(line, sizeof line, "  %04zx:", i);
    for (std::size_t j = i; j < std::min(bytes.size(), i + 16); ++j) {
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02x", bytes[j]);
    }
    out << line << "\n";
  }
}

int ModeSense(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<Session> s = Open(args, err);
  if (!s) return 2;
  unsigned page = 0x1D;
  if (args.size() > 1) {
    std::optional<unsigned> p = ParseNumber(args[1], 0x3F);
    if (!p) {
      err << "tessera-scsi: page " << args[1] << " is not a page code (0 to 0x3F)\n";
      return 2;
    }
    page = *p;
  }
  std::uint8_t data[255] = {};
  const std::uint8_t cdb[6] = {scsi::kModeSense6, 0x08, static_cast<std::uint8_t>(page), 0,
                               sizeof data,       0};
  std::uint32_t got = 0;
  if (!s->Run("MODE SENSE", cdb, Direction::kIn, data, &got)) return 1;
  std::size_t end = std::min<std::size_t>(got, std::size_t{data[0]} + 1);
  std::size_t at = 4 + std::size_t{data[3]};
  static const char* kTypes[] = {"", "medium transport", "storage", "import/export",
                                 "data transfer"};
  while (at + 2 <= end) {
    const std::uint8_t code = data[at] & 0x3F;
    const std::size_t length = 2 + std::size_t{data[at + 1]};
    std::span<const std::uint8_t> p(data + at, std::min(length, end - at));
    if (code == 0x1D && p.size() >= 18) {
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
  return 0;
}

// The "Driver" of the virtual adapter's port in the device map.
constexpr std::string_view kVirtualAdapterDriver = "QXShared";

int List(const std::vector<std::string>&, std::ostream& out, std::ostream& err) {
  if (DWORD store = reg::CheckRegistryStore(); store != ERROR_SUCCESS) {
    err << "tessera-scsi list: " << reg::RegistryStoreProblem(store) << "\n";
    return 1;
  }
  // The device map as host adapter drivers write it.
  reg::RegKey map;
  char line[160];
  std::snprintf(line, sizeof line, "%-18s %-14s %-24s %s\n", "ADDRESS", "DRIVER", "TYPE",
                "IDENTIFIER");
  out << line;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), "HARDWARE\\DEVICEMAP\\Scsi", &map) !=
      ERROR_SUCCESS) {
    return 0;
  }
  std::string port_name;
  for (DWORD p = 0; reg::EnumKey(map, p, &port_name) == ERROR_SUCCESS; ++p) {
    unsigned port = 0;
    if (std::sscanf(port_name.c_str(), "Scsi Port %u", &port) != 1) continue;
    reg::RegKey port_key;
    if (reg::OpenKey(map, port_name, &port_key) != ERROR_SUCCESS) continue;
    std::string driver;
    reg::QueryString(port_key, "Driver", &driver);
    std::string bus_name;
    for (DWORD b = 0; reg::EnumKey(port_key, b, &bus_name) == ERROR_SUCCESS; ++b) {
      unsigned bus = 0;
      reg::RegKey bus_key;
      if (std::sscanf(bus_name.c_str(), "Scsi Bus %u", &bus) != 1 ||
          reg::OpenKey(port_key, bus_name, &bus_key) != ERROR_SUCCESS) {
        continue;
      }
      std::string target_name;
      for (DWORD t = 0; reg::EnumKey(bus_key, t, &target_name) == ERROR_SUCCESS; ++t) {
        unsigned target = 0;
        reg::RegKey target_key;
        if (std::sscanf(target_name.c_str(), "Target Id %u", &target) != 1 ||
            reg::OpenKey(bus_key, target_name, &target_key) != ERROR_SUCCESS) {
          continue;
        }
        std::string lun_name;
        for (DWORD l = 0; reg::EnumKey(target_key, l, &lun_name) == ERROR_SUCCESS; ++l) {
          unsigned lun = 0;
          reg::RegKey lun_key;
          if (std::sscanf(lun_name.c_str(), "Logical Unit Id %u", &lun) != 1 ||
              reg::OpenKey(target_key, lun_name, &lun_key) != ERROR_SUCCESS) {
            continue;
          }
          std::string type, identifier;
          reg::QueryString(lun_key, "Type", &type);
          reg::QueryString(lun_key, "Identifier", &identifier);
          // The virtual adapter's changers are reached through the driver.
          std::string address =
              driver == kVirtualAdapterDriver
                  ? "virtual:" + std::to_string(port) + ":" +
                        (bus == 0 && lun == 0 ? std::to_string(target)
                                              : std::to_string(bus) + ":" + std::to_string(target) +
                                                    ":" + std::to_string(lun))
                  : std::to_string(port) + ":" + std::to_string(bus) + ":" +
                        std::to_string(target) + ":" + std::to_string(lun);
          std::snprintf(line, sizeof line, "%-18s %-14s %-24s %s\n", address.c_str(),
                        driver.c_str(), type.c_str(), identifier.c_str());
          out << line;
        }
      }
    }
  }
  return 0;
}

}  // namespace

const std::vector<ToolCommand>& Commands() {
  static const std::vector<ToolCommand> kCommands = {
      {"list", "",
       "Lists the SCSI devices of this machine's device map (simulated libraries and virtual "
       "adapters) with their addresses.",
       List},
      {"inquiry", "TARGET",
       "Shows the device's INQUIRY data: vendor, product, revision, device type and serial "
       "number.",
       Inquiry},
      {"status", "TARGET",
       "Shows every element of a medium changer: pickers, drives (with the slot a loaded "
       "cartridge came from), storage and import/export slots, full or empty, with volume "
       "tags.",
       Status},
      {"move", "TARGET SOURCE DESTINATION",
       "Moves a cartridge (MOVE MEDIUM) with the first picker. SOURCE and DESTINATION are "
       "slot:N or drive:N as status numbers them, or element addresses (0x0020).",
       Move},
      {"mode-sense", "TARGET [PAGE]",
       "Shows a mode page (default 0x1D, the element address assignment; 0x3F for all), "
       "decoded where known, else in hex.",
       ModeSense},
  };
  return kCommands;
}

}  // namespace tessera::tools
