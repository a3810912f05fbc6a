#include "platform/sync.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/clock.h"
#include "platform/cpu_relax.h"
#include "platform/file_replace.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/win32_error.h"

namespace tessera::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The moment a wait of `timeout_ms` unscaled milliseconds gives up; none for
// INFINITE.
std::optional<Clock::time_point> Deadline(DWORD timeout_ms) {
  if (timeout_ms == INFINITE) return std::nullopt;
  return Clock::now() + ScaledWait(timeout_ms);
}

// Waits on `cv` until `ready` holds or the deadline passes; true when ready.
template <typename Predicate>
bool WaitReady(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const std::optional<Clock::time_point>& deadline, Predicate ready) {
  if (!deadline) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, *deadline, ready);
}

// The lock file records the pid of its holder while the mutex is held and 0
// otherwise; a pid found by the next owner means the holder died holding it.
constexpr std::size_t kOwnerRecordSize = sizeof(std::int32_t);

std::int32_t ReadOwnerRecord(int fd, std::int32_t* mapped) {
  if (mapped != nullptr) return std::atomic_ref<std::int32_t>(*mapped).load();
  std::int32_t pid = 0;
  if (pread(fd, &pid, kOwnerRecordSize, 0) != static_cast<ssize_t>(kOwnerRecordSize)) return 0;
  return pid;
}

bool WriteOwnerRecord(int fd, std::int32_t* mapped, std::int32_t pid) {
  if (mapped != nullptr) {
    std::atomic_ref<std::int32_t>(*mapped).store(pid);
    return true;
  }
  return pwrite(fd, &pid, kOwnerRecordSize, 0) == static_cast<ssize_t>(kOwnerRecordSize);
}

// The record mapped shared, so that taking and giving back the mutex writes
// it without a system call (every process that maps the file sees the same
// page). Null when the file cannot be mapped; the record is then read and
// written with pread and pwrite.
std::int32_t* MapOwnerRecord(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  // Extending never cuts a record another process wrote.
  if (st.st_size < static_cast<off_t>(kOwnerRecordSize) &&
      ftruncate(fd, static_cast<off_t>(kOwnerRecordSize)) != 0) {
    return nullptr;
  }
  void* at = mmap(nullptr, kOwnerRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<std::int32_t*>(at);
}

// FNV-1a: stable across processes and builds, which std::hash is not.
std::uint64_t StableHash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool KeptInName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// ---- CriticalSection --------------------------------------------------------

CriticalSection::CriticalSection(std::chrono::microseconds spin) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const bool one_cpu = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) <= 1;
  if (!one_cpu) spin_ = spin;
}

void CriticalSection::SpinOrLock() {
  const auto until = Clock::now() + spin_;
  for (unsigned round = 1;; ++round) {
    if (mu_.try_lock()) return;
    if (round % 64 == 0 && Clock::now() >= until) break;
    CpuRelax();
  }
  mu_.lock();
}

// ---- Semaphore --------------------------------------------------------------

Semaphore::Semaphore(LONG initial, LONG maximum)
    : count_(std::clamp<LONG>(initial, 0, std::max<LONG>(maximum, 1))),
      max_(std::max<LONG>(maximum, 1)) {}

DWORD Semaphore::Wait(DWORD timeout_ms) {
  auto deadline = Deadline(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  if (!WaitReady(cv_, lock, deadline, [this]() REQUIRES(mu_) { return count_ > 0; })) {
    return WAIT_TIMEOUT;
  }
  --count_;
  return WAIT_OBJECT_0;
}

DWORD Semaphore::WaitUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_until(lock, until, [this]() REQUIRES(mu_) { return count_ > 0; })) {
    return WAIT_TIMEOUT;
  }
  --count_;
  return WAIT_OBJECT_0;
}

bool Semaphore::Release(LONG n, LONG* previous) {
  std::lock_guard<std::mutex> lock(mu_);
  if (n <= 0 || n > max_ - count_) {
    SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
    return false;
  }
  if (previous != nullptr) *previous = count_;
  count_ += n;
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
  return true;
}

// ---- Event ------------------------------------------------------------------

Event::Event(bool manual_reset, bool initially_set) : set_(initially_set), manual_(manual_reset) {}

void Event::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = true;
  if (manual_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = false;
}

DWORD Event::Wait(DWORD timeout_ms) {
  auto deadline = Deadline(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  if (!WaitReady(cv_, lock, deadline, [this]() REQUIRES(mu_) { return set_; })) {
    return WAIT_TIMEOUT;
  }
  if (!manual_) set_ = false;
  return WAIT_OBJECT_0;
}

// ---- NamedMutex -------------------------------------------------------------

std::string NamedMutex::EncodeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Room for the kept head and the hash suffix, well inside NAME_MAX (255).
  constexpr std::size_t kMaxEncoded = 200;
  constexpr std::size_t kHashSuffix = 17;  // '~' and 16 hex digits

  std::string encoded;
  encoded.reserve(name.size());
  for (unsigned char c : name) {
    if (KeptInName(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  if (encoded.size() <= kMaxEncoded) return encoded;

  // A long name keeps its head and ends in a hash of the whole name; '~' is
  // never produced above, so such a file name cannot equal a short one's.
  std::size_t head = kMaxEncoded - kHashSuffix;
  // Do not cut through a %XX escape.
  if (encoded[head - 1] == '%') {
    head -= 1;
  } else if (encoded[head - 2] == '%') {
    head -= 2;
  }
  encoded.resize(head);
  char suffix[kHashSuffix + 1];
  std::snprintf(suffix, sizeof suffix, "~%016llx",
                static_cast<unsigned long long>(StableHash(name)));
  encoded += suffix;
  return encoded;
}

NamedMutex::NamedMutex(std::string_view name)
    : name_(name), pid_(static_cast<std::int32_t>(getpid())) {
  if (name.empty()) {
    error_ = ERROR_INVALID_PARAMETER;
    return;
  }
  // O_NOFOLLOW: a link planted in the folder must not lead the lock elsewhere.
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  const std::string file_name = EncodeName(name);
  // The folder nearly always exists: try the file first and make the
  // folders only when they are missing, as this runs for every command.
  // In a shared machine every administrator's program and the service
  // share the lock files, so they get the folder's group modes.
  fd_ = OpenOwnFile(MachineRootName() / "run" / "mutex" / file_name, kFlags);
  if (fd_ < 0 && errno == ENOENT) {
    std::filesystem::path dir = RunDir() / "mutex";
    MakeMachineFolder(dir);
    fd_ = OpenOwnFile(dir / file_name, kFlags);
  }
  if (fd_ < 0) {
    error_ = Win32ErrorFromErrno(errno);
    return;
  }
  record_ = MapOwnerRecord(fd_);
}

NamedMutex::~NamedMutex() {
  if (record_ != nullptr) munmap(record_, kOwnerRecordSize);
  // Closing the descriptor drops the flock. An owner that destroys the object
  // while holding it leaves its pid behind, so the next owner hears
  // WAIT_ABANDONED, as on Windows.
  if (fd_ >= 0) close(fd_);
}

DWORD NamedMutex::Wait(DWORD timeout_ms) {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const auto me = std::this_thread::get_id();
  auto deadline = Deadline(timeout_ms);
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (owner_ == me) {
      ++depth_;
      return WAIT_OBJECT_0;
    }
    // The flock belongs to the open file description, which every thread of
    // this object shares, so threads of one object take turns here first.
    if (!WaitReady(cv_, lock, deadline,
                   [this]() REQUIRES(mu_) { return owner_ == std::thread::id(); })) {
      return WAIT_TIMEOUT;
    }
    owner_ = me;  // claimed, depth_ still 0 while the file lock is sought
  }

  auto give_up = [this](DWORD result) {
    std::lock_guard<std::mutex> lock(mu_);
    owner_ = std::thread::id();
    cv_.notify_one();
    return result;
  };

  // flock cannot wait with a timeout; poll it with short real sleeps.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      SetLastError(Win32ErrorFromErrno(errno));
      return give_up(WAIT_FAILED);
    }
    auto now = Clock::now();
    if (deadline && now >= *deadline) return give_up(WAIT_TIMEOUT);
    auto nap = std::chrono::duration_cast<Clock::duration>(pause);
    if (deadline) nap = std::min(nap, *deadline - now);
    std::this_thread::sleep_for(nap);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }

  const bool abandoned = ReadOwnerRecord(fd_, record_) != 0;
  if (!WriteOwnerRecord(fd_, record_, pid_)) {
    // Without the record a later death would go unnoticed; refuse the lock.
    DWORD error = Win32ErrorFromErrno(errno);
    flock(fd_, LOCK_UN);
    SetLastError(error);
    return give_up(WAIT_FAILED);
  }
  std::lock_guard<std::mutex> lock(mu_);
  depth_ = 1;
  return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

bool NamedMutex::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 || owner_ != std::this_thread::get_id() || depth_ == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  if (--depth_ > 0) return true;
  WriteOwnerRecord(fd_, record_, 0);
  flock(fd_, LOCK_UN);
  owner_ = std::thread::id();
  cv_.notify_one();
  return true;
}

}  // namespace tessera::platform
