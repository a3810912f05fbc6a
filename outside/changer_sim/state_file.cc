/*
 * Keeps a library's cartridge positions across runs in a checksummed text file, and lets one
 * process at a time hold a library. SaveState writes the whole text to a temporary file and
 * renames it over the old one. LoadState checks the checksum first, then each line, then the
 * cartridges against the description, and hands out the result only when all of it passes.
 * StateLock guards the serial number through a separate lock file; SaveState and LoadState do not
 * take that lock themselves.
 */
#include "outside/changer_sim/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/file_replace.h"
#include "platform/machine.h"

namespace tessera::changer_sim {
namespace {

constexpr char kMagic[] = "changer-sim state 1";

// Detects accidental damage only, as there is no key. The multiplication is meant to wrap at 64
// bits, and any change to the constants or the order of the two steps would make existing state
// files fail their checksum.
std::uint64_t Fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The buffer fits values up to 0xFFFF: six characters and the terminator, as in "0x0010" for 16. A
// larger value would be cut short.
std::string Hex16(std::uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

// write may take only part of the bytes, so the rest is offered again. A result of 0 counts as
// failure, which keeps the loop from spinning without progress.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t r = write(fd, bytes.data(), bytes.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

bool ParseAddress(const std::string& text, std::uint16_t* out) {
  unsigned v = 0;
  char extra;
  // The %c catches trailing characters: "0x10" converts one item and passes, "0x10z" converts two
  // and is refused. "0x" is too short and "0x12345" is above 0xFFFF. On failure *out is left
  // unchanged.
  if (text.size() < 3 || text.compare(0, 2, "0x") != 0 ||
      std::sscanf(text.c_str() + 2, "%x%c", &v, &extra) != 1 || v > 0xFFFF) {
    return false;
  }
  *out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::filesystem::path StateDir() {
  std::filesystem::path dir = platform::MachineRoot() / "changer-sim";
  std::error_code ec;
  // An error here is dropped on purpose of the ec argument; the later open of a file in the folder
  // then fails and reports it.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::filesystem::path StateFilePath(const std::string& serial) {
  return StateDir() / (serial + ".state");
}

bool SaveState(const std::filesystem::path& file, const SavedState& state, std::string* error) {
  std::ostringstream body;
  body << kMagic << "\n";
  if (state.address) body << "address " << cdbxfer::FormatAbsl(*state.address) << "\n";
  body << "moves " << state.moves << "\n";
  for (const auto& [address, c] : state.positions) {
    // LoadState splits these lines at white space, so a volume tag must be a single non-empty
    // word. The "-" keeps the source column filled when there is none.
    body << "element " << Hex16(address) << " " << c.volume_tag << " "
         << (c.cleaning ? "cleaning" : "data") << " " << (c.source ? Hex16(*c.source) : "-")
         << "\n";
  }
  for (const Cartridge& c : state.outside) {
    body << "outside " << c.volume_tag << " " << (c.cleaning ? "cleaning" : "data") << "\n";
  }
  std::string text = body.str();
  char sum[40];
  // The sum covers everything before its own line, including the last newline, so it is taken
  // before the line is appended.
  std::snprintf(sum, sizeof sum, "checksum %016" PRIx64 "\n", Fnv1a(text));
  text += sum;

  std::filesystem::path tmp = file;
  // The temporary file lies in the same folder, so rename stays within one file system and
  // replaces the target in one step. The process id keeps two processes from writing the same
  // temporary file.
  tmp += ".tmp" + std::to_string(getpid());
  auto fail = [&](const char* what) {
    *error = file.string() + ": cannot " + what + ": " + std::strerror(errno);
    // Comes after the message is built, because unlink may change errno.
    unlink(tmp.c_str());
    return false;
  };
  cdbxfer::UniqueFd fd(tessera::platform::OpenOwnFile(tmp, O_WRONLY | O_CREAT | O_TRUNC));
  if (!fd.valid()) return fail("create the temporary state file");
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (!WriteAll(fd.get(), text) || fsync(fd.get()) != 0) return fail("write the state");
  fd.reset();
  if (rename(tmp.c_str(), file.c_str()) != 0) return fail("replace the state file");
  cdbxfer::UniqueFd dir(open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. A failure is ignored, since the new file is already in place.
  if (dir.valid()) fsync(dir.get());
  return true;
}

LoadResult LoadState(const std::filesystem::path& file, const Description& description,
                     SavedState* state, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A file that does not exist is a normal result and sets no error; one that exists but cannot
    // be opened is refused.
    if (errno == ENOENT && !std::filesystem::exists(file)) return LoadResult::kMissing;
    *error = file.string() + ": cannot read the state file";
    return LoadResult::kRefused;
  }
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string text = raw.str();
  auto refuse = [&](const std::string& problem) {
    *error = file.string() + ": " + problem;
    return LoadResult::kRefused;
  };

  std::size_t sum_at = text.rfind("checksum ");
  if (sum_at == std::string::npos || (sum_at > 0 && text[sum_at - 1] != '\n')) {
    return refuse("no checksum line (the file is truncated or damaged)");
  }
  std::uint64_t stored = 0;
  char extra;
  // The checksum line must be the very end of the file: 9 characters of "checksum ", 16 digits and
  // a newline. With sum_at at 100 the file must be 126 bytes long, so fewer digits or added text
  // are refused.
  if (std::sscanf(text.c_str() + sum_at, "checksum %16" SCNx64 "%c", &stored, &extra) != 2 ||
      extra != '\n' || sum_at + 9 + 16 + 1 != text.size()) {
    return refuse("malformed checksum line (the file is damaged)");
  }
  if (stored != Fnv1a(std::string_view(text).substr(0, sum_at))) {
    return refuse("checksum does not match (the file is damaged)");
  }

  SavedState s;
  // Leaves out the checksum line, which the loop would refuse as unknown. Blank lines are refused
  // in the same way, with an empty key.
  std::istringstream lines(text.substr(0, sum_at));
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::string where = "line " + std::to_string(number) + ": ";
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (number == 1) {
      if (line != kMagic) return refuse("not a changer-sim state file");
      continue;
    }
    if (key == "address") {
      std::string a;
      words >> a;
      s.address = cdbxfer::ParseAbsl(a);
      if (!s.address) return refuse(where + "malformed address");
    } else if (key == "moves") {
      if (!(words >> s.moves)) return refuse(where + "malformed move count");
    } else if (key == "element") {
      std::string address, tag, kind, source, more;
      words >> address >> tag >> kind >> source;
      std::uint16_t a = 0, src = 0;
      // An empty source means that a field is missing, and a successful read into more means that
      // there is one too many.
      if (source.empty() || (words >> more) || !ParseAddress(address, &a) ||
          (kind != "data" && kind != "cleaning") ||
          (source != "-" && !ParseAddress(source, &src))) {
        return refuse(where + "malformed element line");
      }
      if (!description.geometry.Holds(a)) {
        return refuse(where + "cartridge " + tag + " is at " + address +
                      ", which is not a storage, import/export or data transfer element of the "
                      "description");
      }
      if (source != "-" && !description.geometry.Holds(src)) {
        return refuse(where + "cartridge " + tag + " comes from " + source +
                      ", which the description does not have");
      }
      // emplace does not overwrite, so a second cartridge at the same address is noticed here
      // instead of replacing the first.
      if (!s.positions
               .emplace(a,
                        Cartridge{tag, kind == "cleaning",
                                  source == "-" ? std::nullopt : std::optional<std::uint16_t>(src)})
               .second) {
        return refuse(where + "element " + address + " holds two cartridges");
      }
    } else if (key == "outside") {
      std::string tag, kind, more;
      words >> tag >> kind;
      if (kind.empty() || (words >> more) || (kind != "data" && kind != "cleaning")) {
        return refuse(where + "malformed outside line");
      }
      s.outside.push_back(Cartridge{tag, kind == "cleaning", std::nullopt});
    } else {
      return refuse(where + "unknown line \"" + key + "\"");
    }
  }
  if (number == 0) return refuse("empty state file");
  Positions counted = s.positions;
  for (std::size_t i = 0; i < s.outside.size(); ++i) {
    // Keys past every element address: only the inventory is compared.
    counted.emplace(static_cast<std::uint16_t>(0xFFFF - i), s.outside[i]);
  }
  std::vector<std::string> have = CartridgeInventory(counted);
  std::vector<std::string> want = CartridgeInventory(description.cartridges);
  // Cartridges may have moved since the description was written; only the inventories must agree,
  // with those outside counted in. If the description has A and B and the state has A and C, the
  // detail reads "missing B; not described C".
  if (have != want) {
    std::vector<std::string> missing, extra;
    // set_difference needs both lists sorted, so this relies on the order in which
    // CartridgeInventory returns them.
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(),
                        std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& t : v) out += (out.empty() ? "" : ", ") + t;
      return out;
    };
    std::string detail;
    if (!missing.empty()) detail += "missing " + join(missing);
    if (!extra.empty()) detail += (detail.empty() ? "" : "; ") + ("not described " + join(extra));
    return refuse("its cartridges are not those of the library description (" + detail +
                  "); remove the state file to start again from the description");
  }
  *state = std::move(s);
  return LoadResult::kLoaded;
}

bool StateLock::Acquire(const std::string& serial, std::string* error) {
  std::filesystem::path path = StateDir() / (serial + ".lock");
  fd_.reset(tessera::platform::OpenOwnFile(path, O_RDWR | O_CREAT));
  if (!fd_.valid()) {
    *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB fails at once instead of waiting for the other process. The lock lasts as long as fd_
  // stays open and ends with the process even after a crash, so a leftover lock file blocks
  // nobody. The state file could not serve for this, because each save replaces it with a new file
  // that would not carry the lock.
  if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = "another changer-sim already runs the library with serial number " + serial;
    fd_.reset();
    return false;
  }
  return true;
}

}  // namespace tessera::changer_sim
