/*
 * Finds the kernel's TCMU devices through sysfs, maps one and passes its shared area to TcmuRing,
 * which does the work on the entries. The code here handles the descriptor around that: waiting
 * for the kernel's event, taking it, and writing back once something was answered. Open must have
 * returned 0 before Serve or AnswerLeftOver is called, since both use the mapping unchecked.
 */
#include "tcmu/tcmu_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/system_roots.h"
#include "tcmu/tcmu_layout.h"

namespace tessera::tcmu {
namespace {

// A file that cannot be opened gives an empty line, which the callers treat as no match.
std::string ReadLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// "tcm-user/HBA/NAME/SUBTYPE/CONFIG": the config may itself hold '/'.
bool ParseName(const std::string& text, TcmuDeviceInfo* info) {
  // "tcm-user/1/NAME/tessera/TAG/virtual-1-0" gives hba "1", name "NAME", subtype "tessera" and
  // config "TAG/virtual-1-0". On false the info may be partly filled, so the caller drops it.
  constexpr std::string_view kPrefix = "tcm-user/";
  if (text.rfind(kPrefix, 0) != 0) return false;
  std::string rest = text.substr(kPrefix.size());
  std::string* fields[] = {&info->hba, &info->name, &info->subtype};
  for (std::string* field : fields) {
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    *field = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  info->config = rest;
  return !info->hba.empty() && !info->name.empty();
}

}  // namespace

std::vector<TcmuDeviceInfo> FindTcmuDevices() {
  std::vector<TcmuDeviceInfo> devices;
  std::error_code error;
  const std::filesystem::path uio_class = platform::SysfsRoot() / "class" / "uio";
  // With the error code given, a missing uio class directory yields an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(uio_class, error)) {
    TcmuDeviceInfo info;
    info.uio = entry.path().filename().string();
    if (ParseName(ReadLine(entry.path() / "name"), &info)) devices.push_back(info);
  }
  return devices;
}

// Copes with an Open that stopped halfway: each resource is released only if it was obtained.
TcmuDevice::~TcmuDevice() {
  if (map_ != nullptr) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
}

int TcmuDevice::Open(const TcmuDeviceInfo& info) {
  const std::filesystem::path maps =
      platform::SysfsRoot() / "class" / "uio" / info.uio / "maps" / "map0";
  const std::string size_text = ReadLine(maps / "size");
  char* end = nullptr;
  // Base 0 lets the prefix decide, so "0x1000" is read as 4096.
  unsigned long long size = std::strtoull(size_text.c_str(), &end, 0);
  if (size_text.empty() || end == size_text.c_str() || size == 0) return ENODEV;
  const std::filesystem::path node = platform::DevRoot() / info.uio;
  fd_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return errno;
  map_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map_ == MAP_FAILED) {
    // MAP_FAILED is not null, so leaving it here would make the destructor unmap an address that
    // was never mapped.
    map_ = nullptr;
    return errno;
  }
  size_ = static_cast<std::size_t>(size);
  // On EPROTO the mapping stays, so DescribeMailbox can still show what the kernel offered.
  return TcmuRing(static_cast<std::uint8_t*>(map_), size_).Valid() ? 0 : EPROTO;
}

int TcmuDevice::Serve(const TcmuRing::Handler& handler, std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A signal is not a lost device: EINTR goes on to look at the ring, as a time-out does.
  if (ready < 0 && errno != EINTR) return -1;
  if (ready > 0) {
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    std::uint32_t events = 0;
    // Reading takes the event count. Without it poll would report the same event again at once.
    if (::read(fd_, &events, sizeof events) < 0 && errno != EAGAIN && errno != EINTR) return -1;
  }
  // Also on a time-out: a wake-up may have come before we waited.
  int answered = TcmuRing(static_cast<std::uint8_t*>(map_), size_).ProcessPending(handler);
  if (answered > 0) {
    std::uint32_t kick = 0;
    // UIO accepts writes of exactly four bytes, and the write itself is what tells the kernel to
    // collect the answers.
    if (::write(fd_, &kick, sizeof kick) < 0) return -1;
  }
  return answered;
}

// Does not poll first: the entries are already in the ring, and no new wake-up need come for them.
int TcmuDevice::AnswerLeftOver() {
  const int answered = TcmuRing(static_cast<std::uint8_t*>(map_), size_).AnswerLeftOver();
  if (answered > 0) {
    std::uint32_t kick = 0;
    if (::write(fd_, &kick, sizeof kick) < 0) return -1;
  }
  return answered;
}

std::string TcmuDevice::DescribeMailbox() const {
  // The size check keeps the copy below inside the mapping.
  if (map_ == nullptr || size_ < sizeof(Mailbox)) return "no mailbox";
  Mailbox m;
  // Prints from a private copy, as the kernel may move the head meanwhile.
  std::memcpy(&m, map_, sizeof m);
  return "mailbox version " + std::to_string(m.version) + " flags " + std::to_string(m.flags) +
         " ring " + std::to_string(m.cmdr_off) + "+" + std::to_string(m.cmdr_size) + " head " +
         std::to_string(m.cmd_head) + " tail " + std::to_string(m.cmd_tail) + " area " +
         std::to_string(size_);
}

}  // namespace tessera::tcmu
