#include "sg_bridge/host_link.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/device_io.h"
#include "platform/win32_types.h"
#include "sg_bridge/raw_calls.h"

namespace tessera::sg_bridge {
namespace {

using Clock = std::chrono::steady_clock;

// Shifts make the byte order independent of the machine: 0x0102 is stored as 02 01 00 00.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// A new connection, or -1 with the Win32 reason in *why.
int Connect(const std::string& socket_path, std::uint32_t* why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) {
    *why = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = ERROR_NOT_ENOUGH_MEMORY;
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    *why = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    RawClose(fd);
    return -1;
  }
  return fd;
}

// An idle connection has nothing to read: anything there (the end of the
// stream, above all) means the host side let it go.
bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// The request frame, header and input, as one message.
enum class Sent { kWhole, kNothing, kPart };
Sent SendFrame(int fd, std::uint32_t code, std::span<const std::uint8_t> input,
               std::uint32_t output_capacity) {
  std::uint8_t head[platform::kFrameHeaderBytes];
  PutLe32(head, code);
  PutLe32(head + 4, static_cast<std::uint32_t>(input.size()));
  PutLe32(head + 8, output_capacity);
  std::span<const std::uint8_t> rest[2] = {head, input};
  bool any = false;
  while (!rest[0].empty() || !rest[1].empty()) {
    iovec iov[2];
    int n = 0;
    for (const auto& piece : rest) {
      if (!piece.empty()) iov[n++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return any ? Sent::kPart : Sent::kNothing;
    any = true;
    auto s = static_cast<std::size_t>(sent);
    for (auto& piece : rest) {
      const std::size_t from = std::min(s, piece.size());
      piece = piece.subspan(from);
      s -= from;
    }
  }
  return Sent::kWhole;
}

// Waits until `fd` has something to read, before `deadline`.
std::uint32_t WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ERROR_SEM_TIMEOUT;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
    if (ready > 0) return ERROR_SUCCESS;
    if (ready < 0 && errno != EINTR) return ERROR_BROKEN_PIPE;
  }
}

// Maps the doorbell page `page` (a descriptor that came with a reply) and
// closes the descriptor; null unless it is a page nobody can shrink. The
// checks of platform::Doorbell::Adopt, made with the raw calls: Adopt's
// fstat and close are names this bridge interposes.
platform::DoorbellCounts* MapBell(int page, std::size_t* length) {
  struct stat st {};
  const int seals = ::fcntl(page, F_GET_SEALS);
  void* at = MAP_FAILED;
  if (seals >= 0 && (seals & F_SEAL_SHRINK) != 0 && RawFstat(page, &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(platform::kDoorbellCountsBytes)) {
    *length = static_cast<std::size_t>(st.st_size) >= platform::kDoorbellBytes
                  ? platform::kDoorbellBytes
                  : platform::kDoorbellCountsBytes;
    at = ::mmap(nullptr, *length, PROT_READ | PROT_WRITE, MAP_SHARED, page, 0);
  }
  RawClose(page);
  return at == MAP_FAILED ? nullptr : static_cast<platform::DoorbellCounts*>(at);
}

// The descriptor passed with a message, if any (-1); any others are closed.
int PassedDescriptor(msghdr* msg) {
  int passed = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (passed < 0) {
        passed = fd;
      } else {
        RawClose(fd);
      }
    }
  }
  return passed;
}

// Waits until `fd` has something to read or, with the page, the host
// side's count or mail says the reply is there, before `deadline`. Only the
// first wait of a reply watches; with mail every sleep raises this side's
// flag, so that a reply posted as mail comes with a wake-up frame.
// *readable tells that the socket woke the wait.
std::uint32_t WaitForReply(int fd, Clock::time_point deadline, HostBell* bell, bool watch,
                           bool* readable) {
  if (bell->counts == nullptr) {
    *readable = true;
    return WaitReadable(fd, deadline);
  }
  platform::SpinWatch plain(std::chrono::microseconds(0));
  platform::SpinWatch& spin = watch ? bell->watch : plain;
  std::atomic<std::uint32_t>* asleep = bell->mail() ? &bell->counts->client_asleep : nullptr;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ERROR_SEM_TIMEOUT;
    pollfd p{fd, POLLIN, 0};
    bool caught = false;
    const int rc = spin.Poll(
        &p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)),
        [&] { return platform::SentBeyond(bell->counts->server_sent, bell->received); }, &caught,
        asleep, [&] {
          const bool posted =
              bell->mail() && platform::MailHolds(bell->server_mail(), bell->received + 1);
          if (posted) bell->wake_may_follow = true;
          return posted;
        });
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ERROR_BROKEN_PIPE;
    *readable = rc > 0;
    if (rc > 0 || caught) return ERROR_SUCCESS;
  }
}

// One whole reply before `deadline`: its header into `head`, its output
// into `output`, from the mail slot or the socket, whichever has it;
// wake-up frames are skipped. Without mail, nothing follows a reply before
// the next request, so the header and the output are read together,
// usually in one call; with mail a wake-up frame may, so the header is read
// alone. A page passed with a connection's first reply is taken into
// *page (the caller maps it); any other passed descriptor is closed.
std::uint32_t ReceiveReply(int fd, std::uint8_t (&head)[platform::kReplyHeaderBytes],
                           std::uint32_t output_capacity, std::vector<std::uint8_t>* output,
                           Clock::time_point deadline, HostBell* bell, int* page) {
  // Room for most replies at once; a longer one grows it when its length is known.
  output->resize(std::min<std::uint32_t>(output_capacity, 64 * 1024));
  std::size_t have = 0;
  std::size_t want = platform::kReplyHeaderBytes;
  for (bool first = true; have < want; first = false) {
    const bool mail = bell->mail();
    if (mail && have == 0) {
      // A wake-up frame left from the last reply would end this wait at
      // once, before the reply.
      if (first && std::exchange(bell->wake_may_follow, false)) {
        platform::TakeWakeFrames(fd, platform::kReplyHeaderBytes);
      }
      std::size_t frame_length = 0;
      if (platform::TakeMail(bell->server_mail(), bell->received + 1, head, *output,
                             &frame_length)) {
        if (frame_length < platform::kReplyHeaderBytes) return ERROR_INVALID_DATA;
        const std::uint32_t length = GetLe32(head + 4);
        if (length > output_capacity || length > output->size() ||
            frame_length != platform::kReplyHeaderBytes + length) {
          return ERROR_INVALID_DATA;
        }
        output->resize(length);
        return ERROR_SUCCESS;
      }
    }
    bool readable = false;
    if (std::uint32_t why = WaitForReply(fd, deadline, bell, first, &readable);
        why != ERROR_SUCCESS) {
      return why;
    }
    if (mail && have == 0 && platform::MailHolds(bell->server_mail(), bell->received + 1)) {
      // What woke the sleep is then the reply's wake-up frame: taken now, it
      // cannot cut the next wait short.
      if (readable) platform::TakeWakeFrames(fd, platform::kReplyHeaderBytes);
      continue;
    }
    iovec iov[2];
    int n = 0;
    if (have < platform::kReplyHeaderBytes) {
      iov[n++] = {head + have, platform::kReplyHeaderBytes - have};
      if (!output->empty() && !mail) iov[n++] = {output->data(), output->size()};
    } else {
      const std::size_t at = have - platform::kReplyHeaderBytes;
      iov[n++] = {output->data() + at, want - have};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got > 0) {
      if (int passed = PassedDescriptor(&msg); passed >= 0) {
        if (*page < 0 && bell->counts == nullptr) {
          *page = passed;
        } else {
          RawClose(passed);
        }
      }
    }
    if (got <= 0) return ERROR_BROKEN_PIPE;
    const bool header_before = have >= platform::kReplyHeaderBytes;
    have += static_cast<std::size_t>(got);
    if (!header_before && have >= platform::kReplyHeaderBytes) {
      const std::uint32_t length = GetLe32(head + 4);
      if (mail && GetLe32(head) == platform::kMailWake && length == 0) {
        // The host side's wake-up for mail: the reply is in the slot.
        have = 0;
        continue;
      }
      if (length > output_capacity) return ERROR_INVALID_DATA;
      want = platform::kReplyHeaderBytes + length;
      if (have > want) return ERROR_INVALID_DATA;  // more than the reply: not the format
      output->resize(length);
    }
  }
  return ERROR_SUCCESS;
}

// Sends the request frame: as mail when the page has room for it (with a
// wake-up frame for a host side asleep in poll), else on the socket; counts
// it on the page.
Sent SendRequest(int fd, HostBell* bell, std::uint32_t code, std::span<const std::uint8_t> input,
                 std::uint32_t output_capacity) {
  std::uint8_t head[platform::kFrameHeaderBytes];
  PutLe32(head, code);
  PutLe32(head + 4, static_cast<std::uint32_t>(input.size()));
  PutLe32(head + 8, output_capacity);
  if (bell->mail() && platform::PostMail(bell->client_mail(), bell->sent + 1, head, input)) {
    ++bell->sent;
    if (platform::SignalAfterMail(bell->counts->client_sent, bell->sent,
                                  bell->counts->server_asleep)) {
      // The request is in the slot whatever becomes of its wake-up.
      return SendFrame(fd, platform::kMailWake, {}, 0) == Sent::kWhole ? Sent::kWhole
                                                                       : Sent::kPart;
    }
    return Sent::kWhole;
  }
  const Sent sent = SendFrame(fd, code, input, output_capacity);
  if (sent == Sent::kWhole) {
    ++bell->sent;
    if (bell->counts != nullptr) {
      bell->counts->client_sent.store(bell->sent, std::memory_order_release);
    }
  }
  return sent;
}

}  // namespace

HostBell::~HostBell() {
  if (counts != nullptr) ::munmap(counts, length);
}

platform::MailSlot* HostBell::client_mail() const {
  return reinterpret_cast<platform::MailSlot*>(reinterpret_cast<std::uint8_t*>(counts) +
                                               platform::kClientMailOffset);
}

platform::MailSlot* HostBell::server_mail() const {
  return reinterpret_cast<platform::MailSlot*>(reinterpret_cast<std::uint8_t*>(counts) +
                                               platform::kServerMailOffset);
}

HostConnections::~HostConnections() {
  for (int fd : open_) RawClose(fd);
}

HostConnections::Bell* HostConnections::BellOf(int fd) {
  std::lock_guard lock(mu_);
  std::unique_ptr<Bell>& bell = bells_[fd];
  if (!bell) bell = std::make_unique<Bell>();
  return bell.get();
}

int HostConnections::Take(const std::string& path, bool* reused) {
  std::lock_guard lock(mu_);
  while (!idle_.empty()) {
    Idle last = std::move(idle_.back());
    idle_.pop_back();
    if (last.path == path) {
      *reused = true;
      return last.fd;
    }
    std::erase(open_, last.fd);
    bells_.erase(last.fd);
    RawClose(last.fd);
  }
  return -1;
}

void HostConnections::Give(int fd, const std::string& path) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back({fd, path});
    return;
  }
  std::erase(open_, fd);
  bells_.erase(fd);
  RawClose(fd);
}

void HostConnections::Forget(int fd) {
  {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    bells_.erase(fd);
  }
  RawClose(fd);
}

std::uint32_t HostConnections::Exchange(const std::string& socket_path, std::uint32_t code,
                                        std::span<const std::uint8_t> input,
                                        std::uint32_t output_capacity, std::int64_t timeout_ms,
                                        HostReply* reply) {
  if (input.size() > platform::kMaxFrameBytes || output_capacity > platform::kMaxFrameBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  int fd = -1;
  Bell* bell = nullptr;
  for (;;) {
    bool reused = false;
    fd = Take(socket_path, &reused);
    // A wake-up frame the host side sent for mail already read is no sign
    // that it let the connection go.
    if (HostBell* kept = fd >= 0 ? BellOf(fd) : nullptr;
        kept != nullptr && kept->mail() && std::exchange(kept->wake_may_follow, false)) {
      platform::TakeWakeFrames(fd, platform::kReplyHeaderBytes);
    }
    if (fd >= 0 && !StillOpen(fd)) {
      Forget(fd);
      continue;
    }
    if (fd < 0) {
      std::uint32_t why = 0;
      fd = Connect(socket_path, &why);
      if (fd < 0) return why;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      ++connects_;
    }
    bell = BellOf(fd);
    const Sent sent = SendRequest(fd, bell, code, input, output_capacity);
    if (sent == Sent::kWhole) break;
    Forget(fd);
    // Nothing of it reached a host side that had let the connection go: a
    // new connection carries it. A new connection that takes nothing is a
    // host side that is going away.
    if (sent == Sent::kPart || !reused) return ERROR_BROKEN_PIPE;
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint8_t head[platform::kReplyHeaderBytes];
  std::vector<std::uint8_t> output;
  int page = -1;
  const std::uint32_t why =
      ReceiveReply(fd, head, output_capacity, &output, deadline, bell, &page);
  if (page >= 0) {
    bell->counts = MapBell(page, &bell->length);
    // The host side counts every frame of the connection, ours from its
    // start; it sends mail once it knows that this side reads it.
    if (bell->counts != nullptr) {
      bell->counts->client_sent.store(bell->sent, std::memory_order_release);
      if (bell->mail()) bell->counts->client_reads_mail.store(1, std::memory_order_release);
    }
  }
  if (why != ERROR_SUCCESS) {
    Forget(fd);
    return why;
  }
  ++bell->received;
  Give(fd, socket_path);
  reply->result = GetLe32(head);
  reply->output = std::move(output);
  return ERROR_SUCCESS;
}

unsigned HostConnections::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

std::size_t HostConnections::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void HostConnections::Lock() { mu_.lock(); }
void HostConnections::Unlock() { mu_.unlock(); }

void HostConnections::AfterFork() {
  // The parent's connections: this copy goes, the parent's stays open.
  for (int fd : open_) RawClose(fd);
  open_.clear();
  idle_.clear();
  bells_.clear();
  mu_.unlock();
}

}  // namespace tessera::sg_bridge
