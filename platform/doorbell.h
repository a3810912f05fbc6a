// The doorbell of one device connection: a page shared by its two ends, in
// which each end counts the frames it has sent on the socket. A reader that
// expects a frame within microseconds (the next request of a host that
// sends back to back, a worker's answer) watches its peer's count for a
// short while instead of sleeping in poll at once: on a virtual machine
// every wake-up of a sleeping thread costs 10 us or more, several times the
// work of a hop.
//
// The counts are hints only. The socket carries every end and every error
// as before; a count that lies (a peer that never counts, or counts
// wrongly) costs one fruitless watch and then the ordinary poll.
//
// Behind the counts the page has a mail slot for each direction: a frame
// that fits may go there instead of through the socket, which saves the
// two system calls of a hop (each several microseconds). Frames are
// numbered by their sender's count, so the reader knows whether its next
// one is in the slot or on the socket, and the order holds with both in
// use. A reader about to sleep in poll says so in the page; a sender that
// put a frame in the slot then also writes a wake-up frame (kMailWake) on
// the socket, which readers skip. The server reads and writes mail only
// once the client has said it reads mail (client_reads_mail), so a client
// that ignores the page gets every frame on the socket as before. Mail from
// the peer is outside input: its length is bounded here, and its bytes are
// copied out before they are read.
//
// The server makes the page (a sealed memfd, so that nobody can shrink it
// under the other side's mapping) and sends its descriptor with the first
// reply on the connection (SCM_RIGHTS); a client that reads the reply
// without room for it loses nothing but the hint.
//
// Thread safety: the counts are atomics; a Doorbell object itself is not
// shared between threads except through its counts.
#pragma once

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/cpu_relax.h"

namespace tessera::platform {

// The shared page's first part: each field on a cache line of its own, so
// the two ends do not take the line from each other.
struct DoorbellCounts {
  alignas(64) std::atomic<std::uint32_t> client_sent;
  alignas(64) std::atomic<std::uint32_t> server_sent;
  // 1 while that end sleeps (or is about to) in poll for the peer's frame.
  alignas(64) std::atomic<std::uint32_t> client_asleep;
  alignas(64) std::atomic<std::uint32_t> server_asleep;
  // Set by a client that has the whole page and reads mail.
  alignas(64) std::atomic<std::uint32_t> client_reads_mail;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(offsetof(DoorbellCounts, client_sent) == 0);
static_assert(offsetof(DoorbellCounts, server_sent) == 64);
static_assert(offsetof(DoorbellCounts, client_asleep) == 128);
static_assert(offsetof(DoorbellCounts, server_asleep) == 192);
static_assert(offsetof(DoorbellCounts, client_reads_mail) == 256);
static_assert(sizeof(DoorbellCounts) == 320);

// One direction's mail slot: the frame numbered `posted` is in it, `length`
// bytes, unless the reader has taken it (`taken` == `posted`). Written by
// its sender but for `taken`.
struct MailSlot {
  alignas(64) std::atomic<std::uint32_t> posted;
  std::atomic<std::uint32_t> length;
  alignas(64) std::atomic<std::uint32_t> taken;
};
static_assert(offsetof(MailSlot, posted) == 0);
static_assert(offsetof(MailSlot, length) == 4);
static_assert(offsetof(MailSlot, taken) == 64);
static_assert(sizeof(MailSlot) == 128);

// The page: the counts, then the client's slot, then the server's. A slot
// holds its header and kMailBytes of frame.
inline constexpr std::size_t kDoorbellCountsBytes = 4096;
inline constexpr std::size_t kMailSlotBytes = 64 * 1024;
inline constexpr std::size_t kMailBytes = kMailSlotBytes - sizeof(MailSlot);
inline constexpr std::size_t kClientMailOffset = kDoorbellCountsBytes;
inline constexpr std::size_t kServerMailOffset = kClientMailOffset + kMailSlotBytes;
inline constexpr std::size_t kDoorbellBytes = kServerMailOffset + kMailSlotBytes;
static_assert(sizeof(DoorbellCounts) <= kDoorbellCountsBytes);

// The code (requests) or result (replies) of a wake-up frame, with no
// input, output or capacity. No control code or Win32 error has it.
inline constexpr std::uint32_t kMailWake = 0x4C49414Du;

// Takes the wake-up frames at the head of socket `fd` off it, and nothing
// else: each is `frame_bytes` long (a request's header of 12 bytes from a
// client, a reply's of 8 from the server). True when the socket held
// nothing else (an end of the stream behind them shows at the next look).
bool TakeWakeFrames(int fd, std::size_t frame_bytes);

class Doorbell {
 public:
  Doorbell() = default;
  ~Doorbell();
  Doorbell(Doorbell&& other) noexcept;
  Doorbell& operator=(Doorbell&& other) noexcept;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // The server's end: a new page; empty (mapped() false) when it cannot be
  // made. The descriptor stays open for sending until CloseDescriptor.
  static Doorbell Create();
  // The client's end, from a descriptor that came with a reply. Takes
  // ownership of `fd` and closes it. Empty unless `fd` is a memfd sealed
  // against shrinking, at least a page long; with mail when it is
  // kDoorbellBytes long or more.
  static Doorbell Adopt(int fd);

  bool mapped() const { return counts_ != nullptr; }
  // Whether the page has the mail slots.
  bool has_mail() const { return length_ >= kDoorbellBytes; }
  // The slots, and the frame bytes behind each (kMailBytes); has_mail only.
  MailSlot* client_mail() const;
  MailSlot* server_mail() const;
  // The page's descriptor (the server's end only, until it is closed; -1
  // otherwise).
  int fd() const { return fd_; }
  // Once the page has gone to the peer only the mapping is needed: a
  // connection then costs no descriptor more than before.
  void CloseDescriptor();
  DoorbellCounts* counts() const { return counts_; }

 private:
  int fd_ = -1;
  DoorbellCounts* counts_ = nullptr;
  std::size_t length_ = 0;  // mapped bytes
};

// Puts frame `number` (`head` then `body`) in `slot` when the slot is free
// and the frame fits; false otherwise, and then the frame goes on the
// socket. One sender per slot.
bool PostMail(MailSlot* slot, std::uint32_t number, std::span<const std::uint8_t> head,
              std::span<const std::uint8_t> body);

// Whether frame `number` is in `slot`.
bool MailHolds(const MailSlot* slot, std::uint32_t number);

// Copies the first `head.size()` bytes of frame `number` out of `slot`,
// leaving the frame there, and sets *length to its whole length (cut to
// the slot's room); false when the slot does not hold it or it is shorter.
bool PeekMail(const MailSlot* slot, std::uint32_t number, std::span<std::uint8_t> head,
              std::size_t* length);

// Copies frame `number` out of `slot` into *frame and marks it taken; false
// when the slot does not hold it. A length beyond the slot's room is cut to
// it (the frame then fails its reader's checks). One reader per slot.
bool TakeMail(MailSlot* slot, std::uint32_t number, std::vector<std::uint8_t>* frame);

// The same into `head` and then `body`, as much as they hold; *length is
// the frame's whole length (cut to the slot's room), which may be more.
bool TakeMail(MailSlot* slot, std::uint32_t number, std::span<std::uint8_t> head,
              std::span<std::uint8_t> body, std::size_t* length);

// Waiting for a peer's frame with its doorbell. A watch spins on the count
// only while a frame is likely within microseconds, and for a time bound
// by how long the waits have lately lasted: twice the learnt wait and
// kSpinSlack more, within the budget (kDefaultBudget unless the
// administrator set another). Once the waits last longer than the budget
// a wait sleeps at once: commands paced apart, or answers that take long,
// cost no CPU while they are awaited. Every kProbeEvery-th
// wait that would not watch watches the whole budget, so that waits that
// became short again (learnt from sleeps, which add a wake-up) are seen.
// For a reader of answers (`naps`), a wait that usually lasts kNapFrom or
// more (a library taking milliseconds) first sleeps in poll until 4/5 of
// the budget (and the timer slack) before the frame is due, woken at once
// if it comes sooner, and then watches for up to twice that, so that the
// reader is awake when the answer comes. A host's reader of answers
// (set_short_naps) naps also before answers due within the budget, from
// kShortNapFrom on: until kShortLead before one is due, with the thread's
// timer slack at a microsecond for the nap alone, and then watches for up
// to twice kShortLead; a nap the answer cut short makes the next wait
// watch instead, so that an earlier answer is learnt. A reader of work (a worker
// waiting for the next command, a driver waiting for a host's next
// request) never naps: when a host's next command comes is no answer's
// time, and watching for it would spend a CPU on every pause.
// A watch that ends without the frame makes the next ones be skipped, twice
// as many after each further miss (up to kMaxSkips), so a peer that cannot
// run meanwhile (more threads than CPUs, many senders queued at one
// library), or times that vary widely cost a watch only now and then; a
// catch resets it. A watch that lost its CPU while it spun (a gap of
// kPreempted between its looks at the clock) ends at once and counts as
// kMissesWhenPreempted misses: more threads want the CPUs than there are,
// and a spinning thread would take one from those with work.
// Not thread-safe: one per waiting thread and connection.
class SpinWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kDefaultBudget{100};
  static constexpr std::chrono::microseconds kSpinSlack{10};
  static constexpr unsigned kProbeEvery = 16;
  // A gap this long between two looks at the clock of one watch: the
  // thread lost its CPU meanwhile, so others wait for CPUs.
  static constexpr std::chrono::microseconds kPreempted{30};
  static constexpr unsigned kMissesWhenPreempted = 5;
  static constexpr std::chrono::microseconds kMaxBudget{1000};
  static constexpr std::chrono::microseconds kNapFrom{500};
  static constexpr std::chrono::microseconds kTimerSlack{50};
  // An answer's reader whose answers come within the budget but this late
  // or later naps until kShortLead before one is due, with a timer slack
  // of a microsecond: the answer of a command answered by the tape
  // engine itself, two wake-ups away.
  static constexpr std::chrono::microseconds kShortNapFrom{40};
  static constexpr std::chrono::microseconds kShortLead{20};
  static constexpr unsigned kMaxSkips = 255;

  // `budget` 0: never watch (every wait is a plain poll). `naps`: a reader
  // of answers, whose long waits nap until shortly before the answer is due.
  explicit SpinWatch(std::chrono::microseconds budget = kDefaultBudget, bool naps = true)
      : budget_(std::clamp(budget, std::chrono::microseconds(0), kMaxBudget)), naps_(naps) {}

  // The budget the machine's administrator set: TESSERA_WATCH_US, whole
  // microseconds from 0 (off) to kMaxBudget; kDefaultBudget when unset or
  // not a number.
  static std::chrono::microseconds BudgetFromEnvironment();

  // True when `ready()` became true within the budget; false at once while
  // skipping. `ready` must not block.
  template <typename Ready>
  bool Watch(Ready&& ready) {
    return Watch(ready, budget_);
  }
  template <typename Ready>
  bool Watch(Ready&& ready, std::chrono::microseconds budget) {
    if (budget.count() == 0) return false;
    if (skips_ > 0) {
      --skips_;
      return false;
    }
    auto looked = Clock::now();
    const auto until = looked + budget;
    bool preempted = false;
    for (unsigned round = 1;; ++round) {
      if (ready()) {
        misses_ = 0;
        return true;
      }
      if (round % 32 == 0) {
        const auto now = Clock::now();
        preempted = now - looked >= kPreempted;
        looked = now;
        if (now >= until || preempted) break;
      }
      CpuRelax();
    }
    // A thread that lost its CPU counts as having missed several times.
    if (preempted) misses_ = std::max(misses_, kMissesWhenPreempted - 1);
    if (misses_ < 8) ++misses_;
    skips_ = std::min(kMaxSkips, (1u << misses_) - 1);
    return false;
  }

  // poll(2) on `fds` with `timeout_ms` (negative: none), with the nap and
  // the watch before it. Returns as poll does, or 0 with *caught set when
  // the watch saw `ready()` (the fds' revents are then 0).
  template <typename Ready>
  int Poll(pollfd* fds, nfds_t count, int timeout_ms, Ready&& ready, bool* caught) {
    return Poll(fds, count, timeout_ms, ready, caught, nullptr, [] { return false; });
  }
  // The same for a reader of mail: each sleep raises the flag `asleep` of
  // the page first and then looks whether `posted()` (the next frame is in
  // the slot), so that a peer posting meanwhile either sees the flag and
  // sends its wake-up frame or has its frame seen here (SignalAfterMail).
  // A frame seen so also ends the wait with *caught set.
  template <typename Ready, typename Posted>
  int Poll(pollfd* fds, nfds_t count, int timeout_ms, Ready&& ready, bool* caught,
           std::atomic<std::uint32_t>* asleep, Posted&& posted) {
    *caught = false;
    const auto start = Clock::now();
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    auto sleep = [&](const timespec* ts, int ms) {
      if (asleep != nullptr) {
        // Sequentially consistent, as the post and the look at this flag
        // of SignalAfterMail.
        asleep->store(1, std::memory_order_seq_cst);
        if (posted()) {
          asleep->store(0, std::memory_order_relaxed);
          *caught = true;
          return 0;
        }
      }
      const int rc = ts != nullptr ? ::ppoll(fds, count, ts, nullptr) : ::poll(fds, count, ms);
      if (asleep != nullptr) asleep->store(0, std::memory_order_relaxed);
      return rc;
    };
    // After a nap the watch starts a lead before the frame is due and may
    // run as long again past it. A timed sleep ends up to the timer slack
    // late (50 us for an ordinary thread), so the nap leaves room for it.
    // An answer due within the budget naps too, with the thread's slack
    // made fine for the nap alone: a watch of the whole wait would cost
    // as much CPU as the command, while a nap costs one timer.
    const bool long_nap = budget_.count() > 0 && naps_ && expected_ >= kNapFrom;
    // A short nap that the answer cut short woke the reader late: the
    // next wait watches instead, and learns when answers come.
    const bool short_nap = budget_.count() > 0 && naps_ && short_naps_ && !long_nap &&
                           !short_nap_woken_ &&
                           expected_ >= kShortNapFrom && expected_ <= budget_;
    short_nap_woken_ = false;
    const auto lead = short_nap ? kShortLead : budget_ * 4 / 5;
    const auto slack = short_nap ? std::chrono::microseconds(0) : kTimerSlack;
    std::chrono::microseconds budget = long_nap || short_nap ? lead * 2 + slack : SpinFor();
    if (long_nap || short_nap) {
      // No nap when the lead takes the whole wait (a budget the
      // administrator set near the answers' time).
      const auto nap = expected_ - lead - slack;
      if (skips_ == 0 && nap.count() > 0 &&
          (timeout_ms < 0 || std::chrono::milliseconds(timeout_ms) > nap)) {
        const timespec ts{static_cast<time_t>(nap.count() / 1000000),
                          static_cast<long>(nap.count() % 1000000) * 1000};
        FineTimerSlack fine(short_nap);
        const int rc = sleep(&ts, 0);
        if (rc != 0 || *caught) {
          short_nap_woken_ = short_nap;
          Learn(start);
          return rc;
        }
      }
    }
    if (Watch(ready, budget)) {
      *caught = true;
      Learn(start);
      return 0;
    }
    int left = timeout_ms;
    if (timeout_ms >= 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      left = std::max<int>(0, timeout_ms - static_cast<int>(spent.count()));
    }
    const int rc = sleep(nullptr, left);
    Learn(start);
    return rc;
  }

  unsigned skips() const { return skips_; }
  std::chrono::microseconds expected() const { return expected_; }
  bool naps() const { return naps_; }
  void set_naps(bool naps) { naps_ = naps; }
  // Whether this reader of answers also naps before answers due within
  // the budget (kShortNapFrom). For a host's thread only: in the driver,
  // whose threads pass each command on, a nap's late wake-up would be
  // every command's.
  void set_short_naps(bool short_naps) { short_naps_ = short_naps; }
  // For tests: a watch that has learnt waits of `expected`.
  void set_expected_for_test(std::chrono::microseconds expected) { expected_ = expected; }

  // How long the next wait that does not nap watches before it sleeps (see
  // above); counts it among the waits since the last probe.
  std::chrono::microseconds SpinFor() {
    if (expected_ <= budget_) return std::min(budget_, expected_ * 2 + kSpinSlack);
    if (++unwatched_ < kProbeEvery) {
      // A wait that does not watch counts as one skipped.
      if (skips_ > 0) --skips_;
      return std::chrono::microseconds(0);
    }
    unwatched_ = 0;
    return budget_;
  }

 private:
  // The calling thread's timer slack, a microsecond while it lives (when
  // `fine`); the thread's own again after.
  class FineTimerSlack {
   public:
    explicit FineTimerSlack(bool fine);
    ~FineTimerSlack();
    FineTimerSlack(const FineTimerSlack&) = delete;
    FineTimerSlack& operator=(const FineTimerSlack&) = delete;

   private:
    long previous_ = -1;  // -1: left alone
  };

  // A shorter wait is believed at once, a longer one a quarter at a time,
  // so that one slow command does not keep the next fast ones asleep.
  void Learn(Clock::time_point start) {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    expected_ = took <= expected_ ? took : expected_ + (took - expected_) / 4;
  }

  std::chrono::microseconds budget_;
  bool naps_ = true;
  unsigned unwatched_ = 0;  // waits since the last that watched
  unsigned misses_ = 0;
  unsigned skips_ = 0;
  std::chrono::microseconds expected_{0};
  bool short_naps_ = false;
  bool short_nap_woken_ = false;
};

// Whether the peer has sent more than `seen` frames by its count.
inline bool SentBeyond(const std::atomic<std::uint32_t>& sent, std::uint32_t seen) {
  return static_cast<std::int32_t>(sent.load(std::memory_order_acquire) - seen) > 0;
}

// A sender's count after its frame `number` went as mail: true when the
// peer sleeps (or is about to) and so needs a wake-up frame on the socket.
// Pairs with the flag and the look at the slot of SpinWatch::Poll: the
// post, the flag and both looks are sequentially consistent, so of the two
// ends at least one sees the other's write.
inline bool SignalAfterMail(std::atomic<std::uint32_t>& sent, std::uint32_t number,
                            const std::atomic<std::uint32_t>& peer_asleep) {
  sent.store(number, std::memory_order_seq_cst);
  return peer_asleep.load(std::memory_order_seq_cst) != 0;
}

}  // namespace tessera::platform
