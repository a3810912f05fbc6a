#include "sg_bridge/bridge_descriptor.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "sg_bridge/raw_calls.h"

namespace tessera::sg_bridge {
namespace {

constexpr std::string_view kPrefix = "tessera-sg:";
// The kernel's limit on memfd names, less the prefix it adds.
constexpr std::size_t kMaxMemfdName = 249;

using Key = std::pair<dev_t, ino_t>;

// The entries are shared pointers, so a caller can go on using a description after another thread
// has erased it from the map.
struct Table {
  std::mutex mu;
  std::map<Key, std::shared_ptr<BridgeDescription>> entries;  // guarded by mu
  // Set after an insert and not cleared when entries are erased, so it stays true even if the
  // table becomes empty again.
  std::atomic<bool> used{false};
};

Table& TheTable() {
  // Never destroyed: interposed calls may come during exit.
  static Table* table = [] {
    auto* t = new Table;
    // The table's lock first, then each description's, as nothing takes
    // them the other way round.
    pthread_atfork(
        [] {
          Table& t = TheTable();
          t.mu.lock();
          for (auto& [key, description] : t.entries) description->connections.Lock();
        },
        [] {
          Table& t = TheTable();
          for (auto& [key, description] : t.entries) description->connections.Unlock();
          t.mu.unlock();
        },
        [] {
          Table& t = TheTable();
          for (auto& [key, description] : t.entries) description->connections.AfterFork();
          t.mu.unlock();
        });
    return t;
  }();
  return *table;
}

// The whole text must be digits: "12x" stops before the end and an empty field is an error, so
// both are refused.
bool ParseByte(std::string_view text, unsigned limit, unsigned* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out <= limit;
}

bool ProcFdLink(int fd, std::string* link) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char buffer[512];
  const ssize_t n = ::readlink(path, buffer, sizeof buffer);
  // A result that fills the buffer may have been cut short, so it counts as a failure. readlink
  // adds no terminating zero, hence the explicit length below.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
  link->assign(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::optional<std::string> MemfdName(const BridgeDevice& device) {
  // Port 2, bus 0, target 1, LUN 0 and root /srv/t give "tessera-sg:2:0:1:0:/srv/t". The root
  // comes last, so it may itself contain colons. With one-digit numbers 19 bytes are used, which
  // leaves 230 for the root.
  std::string name = std::string(kPrefix) + std::to_string(device.port) + ":" +
                     std::to_string(device.bus) + ":" + std::to_string(device.target) + ":" +
                     std::to_string(device.lun) + ":" + device.machine_root;
  if (name.size() > kMaxMemfdName) return std::nullopt;
  return name;
}

std::optional<BridgeDevice> ParseMemfdLink(std::string_view link) {
  constexpr std::string_view kMemfd = "/memfd:";
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.rfind(kMemfd, 0) != 0) return std::nullopt;
  link.remove_prefix(kMemfd.size());
  // The kernel shows a memory file as deleted in its /proc link; without this cut the suffix would
  // become part of the machine root.
  if (link.size() >= kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted) {
    link.remove_suffix(kDeleted.size());
  }
  if (link.rfind(kPrefix, 0) != 0) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  unsigned v[4];
  for (unsigned& value : v) {
    // Each round takes the digits up to the next colon. The first value is the port, with limit
    // 9999; the others stop at 255, so the casts to uint8_t below lose nothing.
    const std::size_t colon = link.find(':');
    if (colon == std::string_view::npos ||
        !ParseByte(link.substr(0, colon), &value == &v[0] ? 9999 : 255, &value)) {
      return std::nullopt;
    }
    link.remove_prefix(colon + 1);
  }
  if (link.empty() || link.front() != '/') return std::nullopt;
  BridgeDevice device;
  device.port = v[0];
  device.bus = static_cast<std::uint8_t>(v[1]);
  device.target = static_cast<std::uint8_t>(v[2]);
  device.lun = static_cast<std::uint8_t>(v[3]);
  device.machine_root = link;
  return device;
}

void RememberDescriptor(int fd, std::shared_ptr<BridgeDescription> description) {
  struct stat st {};
  if (RawFstat(fd, &st) != 0) return;
  Table& table = TheTable();
  std::lock_guard lock(table.mu);
  // Assignment rather than emplace: the kernel may reuse an inode number, and a new open must
  // replace whatever entry is still stored under it.
  table.entries[{st.st_dev, st.st_ino}] = std::move(description);
  table.used.store(true, std::memory_order_release);
}

std::shared_ptr<BridgeDescription> FindDescriptor(int fd, struct stat* out) {
  const int saved = errno;
  struct stat st {};
  // RawFstat and not fstat, because the fstat in preload.cc itself calls FindDescriptor.
  if (fd < 0 || RawFstat(fd, &st) != 0) {
    errno = saved;
    return nullptr;
  }
  if (out != nullptr) *out = st;
  // A memory file is a regular file that never has a size here.
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return nullptr;
  Table& table = TheTable();
  {
    std::lock_guard lock(table.mu);
    auto it = table.entries.find({st.st_dev, st.st_ino});
    if (it != table.entries.end()) return it->second;
  }
  // Inherited across exec: the name tells what it is.
  std::string link;
  std::optional<BridgeDevice> device;
  if (ProcFdLink(fd, &link)) device = ParseMemfdLink(link);
  errno = saved;
  if (!device) return nullptr;
  // The name holds only address and root, so a rebuilt description starts with the default buffer
  // size and time-out, and its node inode stays 0.
  auto description = std::make_shared<BridgeDescription>();
  description->device = std::move(*device);
  std::lock_guard lock(table.mu);
  // The lock was released while the link was read, so another thread may have added the same
  // inode. emplace then keeps the first entry, and both threads get that one and share its
  // settings.
  auto [it, added] = table.entries.emplace(Key{st.st_dev, st.st_ino}, description);
  table.used.store(true, std::memory_order_release);
  return it->second;
}

void ForgetIfUnused(dev_t dev, ino_t ino) {
  const int saved = errno;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;  // keep it: a little memory, never a wrong answer
  bool in_use = false;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int fd = 0;
    const std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Skips "." and "..", which are not numbers, and the descriptor that opendir opened for this
    // scan.
    if (ec != std::errc() || end != name.data() + name.size() || fd == own) continue;
    struct stat st {};
    if (RawFstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      in_use = true;
      break;
    }
  }
  ::closedir(dir);
  errno = saved;
  if (in_use) return;
  Table& table = TheTable();
  std::lock_guard lock(table.mu);
  table.entries.erase({dev, ino});
}

bool AnyBridgeDescriptor() { return TheTable().used.load(std::memory_order_acquire); }

}  // namespace tessera::sg_bridge
