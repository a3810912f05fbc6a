#include "platform/doorbell.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace tessera::platform {

namespace {

// The smallest page a client takes: the counts alone.
constexpr std::size_t kPageBytes = 4096;

DoorbellCounts* MapPage(int fd, std::size_t length) {
  void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  return static_cast<DoorbellCounts*>(at);
}

std::uint8_t* MailBytes(MailSlot* slot) { return reinterpret_cast<std::uint8_t*>(slot + 1); }

// The length of the frame in `slot`, read once (the peer may change it
// meanwhile) and cut to the slot's room.
std::size_t MailLength(const MailSlot* slot) {
  return std::min<std::size_t>(slot->length.load(std::memory_order_relaxed), kMailBytes);
}

// `to.size()` bytes of the frame in `slot` from `offset` on.
void CopyMail(MailSlot* slot, std::size_t offset, std::span<std::uint8_t> to) {
  if (!to.empty()) std::memcpy(to.data(), MailBytes(slot) + offset, to.size());
}

}  // namespace

SpinWatch::FineTimerSlack::FineTimerSlack(bool fine) {
  if (!fine) return;
  const int previous = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (previous <= 1000) return;  // fine already, or unknown
  if (::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0) previous_ = previous;
}

SpinWatch::FineTimerSlack::~FineTimerSlack() {
  if (previous_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
}

Doorbell::~Doorbell() {
  if (counts_ != nullptr) ::munmap(counts_, length_);
  if (fd_ >= 0) ::close(fd_);
}

Doorbell::Doorbell(Doorbell&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      counts_(std::exchange(other.counts_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

Doorbell& Doorbell::operator=(Doorbell&& other) noexcept {
  if (this != &other) {
    Doorbell gone(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    counts_ = std::exchange(other.counts_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MailSlot* Doorbell::client_mail() const {
  return reinterpret_cast<MailSlot*>(reinterpret_cast<std::uint8_t*>(counts_) + kClientMailOffset);
}

MailSlot* Doorbell::server_mail() const {
  return reinterpret_cast<MailSlot*>(reinterpret_cast<std::uint8_t*>(counts_) + kServerMailOffset);
}

bool PostMail(MailSlot* slot, std::uint32_t number, std::span<const std::uint8_t> head,
              std::span<const std::uint8_t> body) {
  const std::size_t length = head.size() + body.size();
  if (length > kMailBytes) return false;
  // The reader has not taken the frame before: it is behind, so the socket.
  if (slot->taken.load(std::memory_order_acquire) != slot->posted.load(std::memory_order_relaxed)) {
    return false;
  }
  std::uint8_t* at = MailBytes(slot);
  if (!head.empty()) std::memcpy(at, head.data(), head.size());
  if (!body.empty()) std::memcpy(at + head.size(), body.data(), body.size());
  slot->length.store(static_cast<std::uint32_t>(length), std::memory_order_relaxed);
  // Sequentially consistent: see SignalAfterMail.
  slot->posted.store(number, std::memory_order_seq_cst);
  return true;
}

bool MailHolds(const MailSlot* slot, std::uint32_t number) {
  return slot->posted.load(std::memory_order_seq_cst) == number &&
         slot->taken.load(std::memory_order_relaxed) != number;
}

bool TakeMail(MailSlot* slot, std::uint32_t number, std::span<std::uint8_t> head,
              std::span<std::uint8_t> body, std::size_t* length) {
  if (!MailHolds(slot, number)) return false;
  *length = MailLength(slot);
  const std::size_t to_head = std::min(*length, head.size());
  CopyMail(slot, 0, head.first(to_head));
  CopyMail(slot, to_head, body.first(std::min(*length - to_head, body.size())));
  slot->taken.store(number, std::memory_order_release);
  return true;
}

bool PeekMail(const MailSlot* slot, std::uint32_t number, std::span<std::uint8_t> head,
              std::size_t* length) {
  if (!MailHolds(slot, number)) return false;
  *length = MailLength(slot);
  if (*length < head.size()) return false;
  if (!head.empty()) {
    std::memcpy(head.data(), reinterpret_cast<const std::uint8_t*>(slot + 1), head.size());
  }
  return true;
}

bool TakeMail(MailSlot* slot, std::uint32_t number, std::vector<std::uint8_t>* frame) {
  if (!MailHolds(slot, number)) return false;
  frame->resize(MailLength(slot));
  CopyMail(slot, 0, *frame);
  slot->taken.store(number, std::memory_order_release);
  return true;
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
  if (::ftruncate(fd, kDoorbellBytes) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return bell;
  }
  DoorbellCounts* counts = MapPage(fd, kDoorbellBytes);
  if (counts == nullptr) {
    ::close(fd);
    return bell;
  }
  // A fresh memfd reads as zeros: counts, flags and slots start at 0.
  new (counts) DoorbellCounts{};
  bell.fd_ = fd;
  bell.counts_ = counts;
  bell.length_ = kDoorbellBytes;
  return bell;
}

Doorbell Doorbell::Adopt(int fd) {
  Doorbell bell;
  if (fd < 0) return bell;
  struct stat st {};
  // Only a page nobody can shrink: a shrunk mapping faults on access.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kPageBytes)) {
    ::close(fd);
    return bell;
  }
  const std::size_t length =
      static_cast<std::size_t>(st.st_size) >= kDoorbellBytes ? kDoorbellBytes : kPageBytes;
  bell.counts_ = MapPage(fd, length);
  if (bell.counts_ != nullptr) bell.length_ = length;
  ::close(fd);
  return bell;
}

bool TakeWakeFrames(int fd, std::size_t frame_bytes) {
  // Several frames are looked at with one call and taken with one more: a
  // wake-up is usually alone, and then costs two calls, not three.
  constexpr std::size_t kFramesAtOnce = 4;
  std::uint8_t head[16 * kFramesAtOnce];
  if (frame_bytes < 4 || frame_bytes > 16) return false;
  const std::size_t room = frame_bytes * kFramesAtOnce;
  auto is_wake = [frame_bytes](const std::uint8_t* frame) {
    std::uint32_t code = 0;
    std::memcpy(&code, frame, sizeof(code));
    return code == kMailWake &&
           std::all_of(frame + 4, frame + frame_bytes, [](std::uint8_t b) { return b == 0; });
  };
  for (;;) {
    const ssize_t got = ::recv(fd, head, room, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;  // the peer closed
    const auto seen = static_cast<std::size_t>(got);
    std::size_t wakes = 0;
    while ((wakes + 1) * frame_bytes <= seen && is_wake(head + wakes * frame_bytes)) ++wakes;
    if (wakes > 0) {
      ssize_t taken;
      do {
        taken = ::recv(fd, head, wakes * frame_bytes, MSG_DONTWAIT);
      } while (taken < 0 && errno == EINTR);
      if (taken != static_cast<ssize_t>(wakes * frame_bytes)) return false;
    }
    // Something else follows (or a piece of a frame): the socket holds it.
    if (wakes * frame_bytes < seen) return false;
    // All seen were wake-ups: the socket is empty unless the look was full.
    if (seen < room) return true;
  }
}

}  // namespace tessera::platform
