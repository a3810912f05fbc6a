/*
 * Finds a tape library's entry by splitting its identification text into vendor and product and
 * scanning the list in file order for the first entry with the same pair. A lookup works out the
 * list's path, gets that path's list from a cache that parses the file on first use, and splits
 * both sides in the same way before comparing. Lines that do not parse are dropped silently, and a
 * lookup without a match ends at one shared entry of zeros. The cache's mutex covers finding and
 * loading a list; the scan runs without it, which works because a loaded list is not changed
 * again.
 */
#include "outside/roster/roster.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace roster {
namespace {

constexpr std::size_t kVendorLength = 8;
constexpr std::size_t kProductLength = 16;
constexpr int kFieldCount = 10;

// Has static storage, so its address can be handed out like that of a listed entry. ParseEntry
// sets kChangerListed in what it makes, so Flags differs from this entry's 0 even where the file
// gives 0.
constexpr ChangerListEntry kUnlisted{};

std::string_view Trim(std::string_view text) {
  // The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view TrimTrailingBlanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

// Base 0 lets the text choose its own base: "0x10" gives 16 and "010" gives 8. The copy supplies
// the terminator that strtoull needs and a string_view lacks. *out is written only on success.
bool ParseNumber(std::string_view text, std::uint32_t max, std::uint32_t* out) {
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long long value = std::strtoull(s.c_str(), &end, 0);
  // strtoull takes a minus sign and wraps the value, so the sign is refused here; fields arrive
  // trimmed, so it can only stand first. An overflow yields ULLONG_MAX, which fails the range
  // test.
  if (*end != '\0' || s[0] == '-' || value > max) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// One line "vendor | product | flags | options | min | max | slots | mail |
// code | model"; false for a line that is not an entry.
bool ParseEntry(std::string_view line, ChangerListEntry* entry) {
  std::string_view fields[kFieldCount];
  int n = 0;
  while (n < kFieldCount) {
    std::size_t bar = line.find('|');
    fields[n++] = Trim(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  if (n != kFieldCount || line.find('|') != std::string_view::npos) return false;
  std::string_view vendor = fields[0], product = fields[1], model = fields[9];
  // The product may be empty, the vendor may not. A model of at most 43 characters leaves a zero
  // byte of the cleared entry as its terminator.
  if (vendor.empty() || vendor.size() > kVendorLength || product.size() > kProductLength ||
      model.size() >= sizeof entry->Model) {
    return false;
  }
  // The limits of 0xFFFF make the 16-bit casts below lossless.
  std::uint32_t flags, options, min, max, slots, mail, code;
  if (!ParseNumber(fields[2], 0xFFFFFFFF, &flags) ||
      !ParseNumber(fields[3], 0xFFFFFFFF, &options) || !ParseNumber(fields[4], 0xFFFF, &min) ||
      !ParseNumber(fields[5], 0xFFFF, &max) || !ParseNumber(fields[6], 0xFFFF, &slots) ||
      !ParseNumber(fields[7], 0xFFFF, &mail) || !ParseNumber(fields[8], 0xFFFF, &code)) {
    return false;
  }
  *entry = ChangerListEntry{};
  // Blanks fill 24 of the 32 bytes and the zeros after them end the text. With the vendor "ACME",
  // bytes 4 to 7 stay blank and the product still starts at byte 8, where SplitIdentification
  // looks for it.
  std::memset(entry->Identification, ' ', kVendorLength + kProductLength);
  std::memcpy(entry->Identification, vendor.data(), vendor.size());
  std::memcpy(entry->Identification + kVendorLength, product.data(), product.size());
  entry->Flags = flags | kChangerListed;
  entry->Options = options;
  entry->MinDrives = static_cast<std::uint16_t>(min);
  entry->MaxDrives = static_cast<std::uint16_t>(max);
  entry->NumberOfSlots = static_cast<std::uint16_t>(slots);
  entry->NumberOfMailSlots = static_cast<std::uint16_t>(mail);
  entry->ChangerListCode = static_cast<std::uint16_t>(code);
  std::memcpy(entry->Model, model.data(), model.size());
  return true;
}

// A file that cannot be opened gives an empty list, not an error.
std::unique_ptr<std::vector<ChangerListEntry>> LoadList(const std::filesystem::path& path) {
  auto list = std::make_unique<std::vector<ChangerListEntry>>();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = line;
    text = Trim(text.substr(0, text.find('#')));
    ChangerListEntry entry;
    if (!text.empty() && ParseEntry(text, &entry)) list->push_back(entry);
  }
  return list;
}

// Loaded lists, by path. Entries are handed out by pointer and so are never
// freed or moved.
class ListCache {
 public:
  // Loading happens under the lock, so threads that ask for a new path together cause one read. An
  // empty list is kept as well: a file edited or added at that path later is not read again.
  const std::vector<ChangerListEntry>& Get(const std::filesystem::path& path) EXCLUDES(mu_) {
    std::lock_guard lock(mu_);
    auto& slot = lists_[path.string()];
    if (!slot) slot = LoadList(path);
    return *slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::vector<ChangerListEntry>>> lists_ GUARDED_BY(mu_);
};

ListCache& Cache() {
  static ListCache* cache = new ListCache;  // lives to the end of the process
  return *cache;
}

// The file this code was loaded from: the shared library, or the program.
std::filesystem::path ModulePath() {
  // dladdr names the module that holds the given address. It may report a program by a relative
  // name, so only an absolute path is accepted and /proc/self/exe serves otherwise.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    return info.dli_fname;
  }
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// vendor and product of an identification text, blanks at their ends cut.
void SplitIdentification(std::string_view text, std::string_view* vendor,
                         std::string_view* product) {
  // "ACME    Tape 4000       0100" gives "ACME" and "Tape 4000"; what follows character 24 is
  // ignored.
  text = text.substr(0, text.find('\0'));
  *vendor = TrimTrailingBlanks(text.substr(0, std::min(text.size(), kVendorLength)));
  *product = text.size() > kVendorLength
                 ? TrimTrailingBlanks(text.substr(kVendorLength, kProductLength))
                 : std::string_view();
}

}  // namespace

std::filesystem::path ChangerListPath() {
  std::filesystem::path own = tessera::platform::MachineRoot() / "system32" / "changers.txt";
  std::error_code ec;
  if (std::filesystem::exists(own, ec)) return own;
  // The two parents drop the file name and its folder, so /x/lib/m.so leads to
  // /x/share/tessera/changers.txt.
  return ModulePath().parent_path().parent_path() / "share" / "tessera" / "changers.txt";
}

const ChangerListEntry* FindChangerByName(std::string_view description) {
  std::string_view vendor, product;
  SplitIdentification(description, &vendor, &product);
  if (vendor.empty()) return &kUnlisted;
  for (const ChangerListEntry& entry : Cache().Get(ChangerListPath())) {
    std::string_view entry_vendor, entry_product;
    SplitIdentification(entry.Identification, &entry_vendor, &entry_product);
    if (tessera::platform::EqualsIgnoringCase(vendor, entry_vendor) &&
        tessera::platform::EqualsIgnoringCase(product, entry_product))
      return &entry;
  }
  return &kUnlisted;
}

const ChangerListEntry* FindChangerByAddress(const ChangerQuery* query) {
  if (query == nullptr) return &kUnlisted;
  // strnlen keeps the read inside the 68 bytes even when no terminator is there.
  std::string_view description(query->Description,
                               strnlen(query->Description, sizeof query->Description));
  return FindChangerByName(description);
}

}  // namespace roster
