#include "platform/doorbell.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>

namespace tessera::platform {

namespace {

constexpr std::size_t kPageBytes = 4096;
static_assert(sizeof(DoorbellCounts) <= kPageBytes);

DoorbellCounts* MapPage(int fd) {
  void* at = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  return static_cast<DoorbellCounts*>(at);
}

}  // namespace

Doorbell::~Doorbell() {
  if (counts_ != nullptr) ::munmap(counts_, kPageBytes);
  if (fd_ >= 0) ::close(fd_);
}

Doorbell::Doorbell(Doorbell&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), counts_(std::exchange(other.counts_, nullptr)) {}

Doorbell& Doorbell::operator=(Doorbell&& other) noexcept {
  if (this != &other) {
    Doorbell gone(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    counts_ = std::exchange(other.counts_, nullptr);
  }
  return *this;
}

std::chrono::microseconds SpinWatch::BudgetFromEnvironment() {
  const char* text = std::getenv("TESSERA_WATCH_US");
  if (text == nullptr || *text == '\0') return kDefaultBudget;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0) return kDefaultBudget;
  return std::min(std::chrono::microseconds(value), kMaxBudget);
}

void Doorbell::CloseDescriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Doorbell Doorbell::Create() {
  Doorbell bell;
  int fd = ::memfd_create("tessera-doorbell", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return bell;
  if (::ftruncate(fd, kPageBytes) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return bell;
  }
  DoorbellCounts* counts = MapPage(fd);
  if (counts == nullptr) {
    ::close(fd);
    return bell;
  }
  // A fresh memfd reads as zeros: both counts start at 0.
  new (counts) DoorbellCounts{};
  bell.fd_ = fd;
  bell.counts_ = counts;
  return bell;
}

Doorbell Doorbell::Adopt(int fd) {
  Doorbell bell;
  if (fd < 0) return bell;
  struct stat st {};
  // Only a page nobody can shrink: a shrunk mapping faults on access.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kPageBytes)) {
    ::close(fd);
    return bell;
  }
  bell.counts_ = MapPage(fd);
  ::close(fd);
  return bell;
}

}  // namespace tessera::platform
