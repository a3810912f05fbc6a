// The doorbell of one device connection: a page shared by its two ends, in
// which each end counts the frames it has sent on the socket. A reader that
// expects a frame within microseconds (the next request of a host that
// sends back to back, a worker's answer) watches its peer's count for a
// short while instead of sleeping in poll at once: on a virtual machine
// every wake-up of a sleeping thread costs 10 us or more, several times the
// work of a hop.
//
// The counts are hints only. The socket carries every byte, every end and
// every error as before; a count that lies (a peer that never counts, or
// counts wrongly) costs one fruitless watch and then the ordinary poll.
//
// The server makes the page (a sealed memfd of one page, so that nobody can
// shrink it under the other side's mapping) and sends its descriptor with
// the first reply on the connection (SCM_RIGHTS); a client that reads the
// reply without room for it loses nothing but the hint.
//
// Thread safety: the counts are atomics; a Doorbell object itself is not
// shared between threads except through its counts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessera::platform {

// The shared page's layout: each count on a cache line of its own, so the
// two ends do not take the line from each other.
struct DoorbellCounts {
  alignas(64) std::atomic<std::uint32_t> client_sent;
  alignas(64) std::atomic<std::uint32_t> server_sent;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(offsetof(DoorbellCounts, client_sent) == 0);
static_assert(offsetof(DoorbellCounts, server_sent) == 64);
static_assert(sizeof(DoorbellCounts) == 128);

class Doorbell {
 public:
  Doorbell() = default;
  ~Doorbell();
  Doorbell(Doorbell&& other) noexcept;
  Doorbell& operator=(Doorbell&& other) noexcept;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // The server's end: a new page; empty (mapped() false) when it cannot be
  // made. The descriptor stays open for sending until ~Doorbell.
  static Doorbell Create();
  // The client's end, from a descriptor that came with a reply. Takes
  // ownership of `fd` and closes it. Empty unless `fd` is a memfd sealed
  // against shrinking, at least a page long.
  static Doorbell Adopt(int fd);

  bool mapped() const { return counts_ != nullptr; }
  // The page's descriptor (the server's end only; -1 otherwise).
  int fd() const { return fd_; }
  DoorbellCounts* counts() const { return counts_; }

 private:
  int fd_ = -1;
  DoorbellCounts* counts_ = nullptr;
};

// Watching for a frame, with a budget that adapts: a watch that ends
// without the frame makes the next ones be skipped, twice as many after
// each further miss (up to kMaxSkips), so a peer that is slow (a real
// library taking milliseconds) or cannot run meanwhile (every process on
// one CPU) costs a watch only now and then. A catch resets it. Not
// thread-safe: one per waiting thread and connection.
class SpinWatch {
 public:
  static constexpr std::chrono::microseconds kBudget{100};
  static constexpr unsigned kMaxSkips = 255;

  // True when `ready()` became true within the budget; false at once while
  // skipping. `ready` must not block.
  template <typename Ready>
  bool Watch(Ready&& ready) {
    if (skips_ > 0) {
      --skips_;
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + kBudget;
    for (unsigned round = 1;; ++round) {
      if (ready()) {
        misses_ = 0;
        return true;
      }
      if (round % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
      Pause();
    }
    if (misses_ < 8) ++misses_;
    skips_ = std::min(kMaxSkips, (1u << misses_) - 1);
    return false;
  }

  unsigned skips() const { return skips_; }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  unsigned misses_ = 0;
  unsigned skips_ = 0;
};

// Whether the peer has sent more than `seen` frames by its count.
inline bool SentBeyond(const std::atomic<std::uint32_t>& sent, std::uint32_t seen) {
  return static_cast<std::int32_t>(sent.load(std::memory_order_acquire) - seen) > 0;
}

}  // namespace tessera::platform
