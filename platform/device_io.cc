#include "platform/device_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/doorbell.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace tessera::platform {

struct DeviceHandle::State {
  CriticalSection mu;
  int fd GUARDED_BY(mu) = -1;
  std::filesystem::path path GUARDED_BY(mu);  // the device's socket
  bool broken GUARDED_BY(mu) = false;
  // The connection's doorbell, once the device sent one, and the frames
  // counted on it.
  Doorbell bell GUARDED_BY(mu);
  SpinWatch watch GUARDED_BY(mu);
  // A wait raised its flag and then found the reply posted: the device may
  // have seen the flag and sent a wake-up frame after all.
  bool wake_may_follow GUARDED_BY(mu) = false;
  std::uint32_t sent GUARDED_BY(mu) = 0;
  std::uint32_t received GUARDED_BY(mu) = 0;

  ~State() {
    CriticalSectionLock lock(mu);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";

bool IsPlainByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string EncodeDeviceName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0..15 above 0x7F. A backslash (0x5C)
  // becomes %5C, and % itself becomes %25, so two different names cannot give the same file name.
  for (unsigned char c : name) {
    if (IsPlainByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// "ScsiN:" with N one or more decimal digits.
bool IsScsiAdapterName(std::string_view name) {
  // Six characters is the shortest match, such as Scsi3:, so Scsi: fails here and is treated as an
  // ordinary device name.
  if (name.size() < 6 || name.substr(0, 4) != "Scsi" || name.back() != ':') return false;
  for (char c : name.substr(4, name.size() - 5)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case ENOENT:
    // A socket file that nobody listens on refuses the connection; callers see that as a missing
    // device.
    case ECONNREFUSED:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Connects to the socket at `path`. A path too long for sun_path is reached
// through its folder's descriptor, so deep machine roots still work.
int ConnectUnix(const std::filesystem::path& path, int* err) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string target = path.string();
  int dir_fd = -1;
  // The test is >= because the terminating zero needs a byte of sun_path too.
  if (target.size() >= sizeof(addr.sun_path)) {
    dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    // The kernel resolves this short path through dir_fd, which must stay open until connect has
    // returned. Only the folder part gets shorter, so a file name that is too long by itself still
    // fails below.
    target = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
    if (target.size() >= sizeof(addr.sun_path)) {
      ::close(dir_fd);
      ::close(fd);
      *err = ENAMETOOLONG;
      return -1;
    }
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  // close may change errno, so the error from connect is kept first.
  int saved = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  if (rc < 0) {
    *err = saved;
    ::close(fd);
    return -1;
  }
  return fd;
}

using SteadyClock = std::chrono::steady_clock;
// No deadline.
constexpr SteadyClock::time_point kNever = SteadyClock::time_point::max();

enum class Io { kOk, kBroken, kTimedOut };

// What poll may wait until `deadline` (ms; -1 for none), or nullopt when it
// has passed.
std::optional<int> PollTimeout(SteadyClock::time_point deadline) {
  if (deadline == kNever) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

// Where a reply's reader finds the connection's doorbell: `bell` is
// adopted from the first reply that carries one.
struct ReplyBell {
  Doorbell* bell;
  SpinWatch* watch;
  std::uint32_t received;  // replies read before this one
  bool* wake_may_follow;   // the connection's, kept from one reply to the next
  bool adopted = false;    // set when this reply brought the doorbell
  bool ReplyPosted() const { return SentBeyond(bell->counts()->server_sent, received); }
};

// Waits until `fd` is ready for `events` or `deadline` has passed. With a
// doorbell in `rb`, the device's count is watched first (with `watch`): a
// reply may be microseconds away, or about as far as the last one. With
// mail, every sleep raises this side's flag, so that a reply posted as
// mail comes with a wake-up frame. *readable (if given) tells that the
// socket woke the wait, rather than the watch.
Io WaitReady(int fd, short events, SteadyClock::time_point deadline, const ReplyBell* rb = nullptr,
             bool watch = false, bool* readable = nullptr) {
  const bool bell = rb != nullptr && rb->bell->mapped();
  std::atomic<std::uint32_t>* asleep =
      bell && rb->bell->has_mail() ? &rb->bell->counts()->client_asleep : nullptr;
  SpinWatch plain(std::chrono::microseconds(0));
  SpinWatch* spin = bell && watch ? rb->watch : &plain;
  for (;;) {
    std::optional<int> wait_ms = PollTimeout(deadline);
    if (!wait_ms) return Io::kTimedOut;
    pollfd p{fd, events, 0};
    bool caught = false;
    int rc = bell ? spin->Poll(
                        &p, 1, *wait_ms, [rb] { return rb->ReplyPosted(); }, &caught, asleep,
                        [rb] {
                          // Looked at with the flag up: seen here, the reply
                          // may still bring its wake-up frame.
                          const bool posted = MailHolds(rb->bell->server_mail(), rb->received + 1);
                          if (posted) *rb->wake_may_follow = true;
                          return posted;
                        })
                  : ::poll(&p, 1, *wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Io::kBroken;
    if (readable != nullptr) *readable = rc > 0;
    if (rc > 0 || caught) return Io::kOk;
  }
}

// SendAll by `deadline`.
Io SendAllBy(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
             SteadyClock::time_point deadline) {
  if (deadline == kNever) return SendAll(fd, head, body) ? Io::kOk : Io::kBroken;
  while (!head.empty() || !body.empty()) {
    iovec iov[2];
    int n = 0;
    if (!head.empty()) iov[n++] = {const_cast<std::uint8_t*>(head.data()), head.size()};
    if (!body.empty()) iov[n++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    // MSG_DONTWAIT makes this one call non-blocking on a blocking socket, so the waiting happens
    // in WaitReady, which knows the deadline. MSG_NOSIGNAL gives an EPIPE error in place of a
    // SIGPIPE that could end the process.
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Io ready = WaitReady(fd, POLLOUT, deadline);
        if (ready != Io::kOk) return ready;
        continue;
      }
      return Io::kBroken;
    }
    auto s = static_cast<std::size_t>(sent);
    // A send may take only part of the data. With a 12-byte head and a 5-byte body, 14 bytes sent
    // drop the whole head and 2 bytes of the body, while 7 bytes sent drop only 7 of the head.
    const std::size_t from_head = s < head.size() ? s : head.size();
    head = head.subspan(from_head);
    body = body.subspan(s - from_head);
  }
  return Io::kOk;
}

// Takes the descriptors that came with a reply: the first becomes the
// doorbell when there is none yet; any other is closed.
void TakeDescriptors(msghdr& msg, ReplyBell* rb) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (!rb->bell->mapped()) {
        *rb->bell = Doorbell::Adopt(fd);
        rb->adopted = rb->bell->mapped();
      } else {
        ::close(fd);
      }
    }
  }
}

// A reply taken from the mail slot: its header into `header` and its
// output into `out`. kBroken with *too_long set when the output would not
// fit; kBroken for a frame that is no reply.
Io ReplyFromMail(std::size_t frame_length, std::uint8_t (&header)[kReplyHeaderBytes],
                 std::span<std::uint8_t> out, std::uint32_t* length, bool* too_long) {
  if (frame_length < kReplyHeaderBytes) return Io::kBroken;
  *length = GetLe32(header + 4);
  if (*length > out.size()) {
    *too_long = true;
    return Io::kBroken;
  }
  return frame_length == kReplyHeaderBytes + *length ? Io::kOk : Io::kBroken;
}

// Reads a whole reply: its header into `header` and its output into `out`,
// from the mail slot or the socket, whichever has the next one; wake-up
// frames are skipped. Without mail, the header and the output usually come
// in one piece, so they are read with one call (nothing can follow a reply
// before the next request); with mail, a wake-up frame may, so the header
// is read alone. The wait is a watch of the doorbell and then a poll for
// input, never a blocking read: a reader asleep in recvmsg is also woken
// each time the peer takes in what this side sent (the socket's write
// space), which costs a context switch for nothing.
// kBroken with *too_long set when the output would not fit.
Io RecvReply(int fd, std::uint8_t (&header)[kReplyHeaderBytes], std::span<std::uint8_t> out,
             std::uint32_t* length, bool* too_long, SteadyClock::time_point deadline,
             ReplyBell* rb) {
  std::size_t have = 0;
  std::size_t want = kReplyHeaderBytes;
  *too_long = false;
  // Only the first wait watches: a catch whose read finds nothing must not
  // be caught again at once.
  for (bool first = true; have < want; first = false) {
    const bool mail = rb->bell->has_mail();
    if (mail && have == 0) {
      // A wake-up frame left from the last reply would end this wait at
      // once, before the reply, and the rest of it would then be a sleep.
      if (first && *rb->wake_may_follow) {
        *rb->wake_may_follow = false;
        TakeWakeFrames(fd, kReplyHeaderBytes);
      }
      std::size_t frame_length = 0;
      if (TakeMail(rb->bell->server_mail(), rb->received + 1, header, out, &frame_length)) {
        return ReplyFromMail(frame_length, header, out, length, too_long);
      }
    }
    bool readable = false;
    if (Io io = WaitReady(fd, POLLIN, deadline, rb, first, &readable); io != Io::kOk) return io;
    if (mail && have == 0 && MailHolds(rb->bell->server_mail(), rb->received + 1)) {
      // What woke the sleep is then the reply's wake-up frame: taken now, it
      // cannot cut the next wait short.
      if (readable) TakeWakeFrames(fd, kReplyHeaderBytes);
      continue;
    }
    iovec iov[2];
    int n = 0;
    if (have < kReplyHeaderBytes) {
      iov[n++] = {header + have, kReplyHeaderBytes - have};
      if (!out.empty() && !mail) iov[n++] = {out.data(), out.size()};
    } else {
      const std::size_t at = have - kReplyHeaderBytes;
      iov[n++] = {out.data() + at, want - have};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    // Room for a doorbell only until there is one.
    if (!rb->bell->mapped()) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
    }
    ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return Io::kBroken;
    if (msg.msg_controllen > 0) TakeDescriptors(msg, rb);
    const bool header_before = have >= kReplyHeaderBytes;
    have += static_cast<std::size_t>(got);
    if (!header_before && have >= kReplyHeaderBytes) {
      *length = GetLe32(header + 4);
      if (mail && GetLe32(header) == kMailWake && *length == 0) {
        // The device's wake-up for mail: the reply is in the slot.
        have = 0;
        continue;
      }
      if (*length > out.size()) {
        *too_long = true;
        return Io::kBroken;
      }
      want = kReplyHeaderBytes + *length;
    }
  }
  return Io::kOk;
}

bool Exchange(DeviceHandle::State* state_ptr, DWORD code, std::span<const std::uint8_t> in,
              std::span<std::uint8_t> out, DWORD* returned, SteadyClock::time_point deadline);

// Whether the device has closed the connection with nothing left to read
// (a refusal it wrote before closing is still read as the reply).
bool PeerHasClosed(int fd) {
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::optional<std::filesystem::path> DeviceSocketPath(std::string_view device_path) {
  if (device_path.substr(0, kDevicePrefix.size()) != kDevicePrefix) return std::nullopt;
  std::string_view name = device_path.substr(kDevicePrefix.size());
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (IsScsiAdapterName(name)) {
    return RunDir() / "scsi" / std::string(name.substr(0, name.size() - 1));
  }
  return RunDir() / "devices" / EncodeDeviceName(name);
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it. Move
// assignment closes the connection the target held before.
DeviceHandle::DeviceHandle() = default;
DeviceHandle::~DeviceHandle() = default;
DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept = default;

bool DeviceHandle::valid() const { return state_ != nullptr; }

void DeviceHandle::Close() { state_.reset(); }

DeviceHandle CreateFile(std::string_view device_path, DWORD /*desired_access*/,
                        DWORD /*share_mode*/, DWORD creation_disposition,
                        DWORD /*flags_and_attributes*/) {
  DeviceHandle handle;
  if (creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return handle;
  }
  std::optional<std::filesystem::path> path = DeviceSocketPath(device_path);
  if (!path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return handle;
  }
  int err = 0;
  int fd = ConnectUnix(*path, &err);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(err));
    return handle;
  }
  handle.state_ = std::make_unique<DeviceHandle::State>();
  {
    CriticalSectionLock lock(handle.state_->mu);
    handle.state_->fd = fd;
    handle.state_->path = *path;
    handle.state_->watch = SpinWatch(SpinWatch::BudgetFromEnvironment());
    handle.state_->watch.set_short_naps(true);
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

void ReadsWork(const DeviceHandle& handle) {
  if (!handle.state_) return;
  CriticalSectionLock lock(handle.state_->mu);
  handle.state_->watch = SpinWatch(SpinWatch::BudgetFromEnvironment(), /*naps=*/false);
}

bool DeviceIoControl(const DeviceHandle& handle, DWORD code, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out, DWORD* returned) {
  return Exchange(handle.state_.get(), code, in, out, returned, kNever);
}

bool DeviceIoControlWithin(const DeviceHandle& handle, DWORD code, std::span<const std::uint8_t> in,
                           std::span<std::uint8_t> out, DWORD* returned,
                           std::chrono::milliseconds limit) {
  // The deadline is one fixed moment taken before the lock, so waiting for another call on the
  // handle, sending and receiving all draw on the same time.
  return Exchange(handle.state_.get(), code, in, out, returned, SteadyClock::now() + limit);
}

namespace {

bool Exchange(DeviceHandle::State* state_ptr, DWORD code, std::span<const std::uint8_t> in,
              std::span<std::uint8_t> out, DWORD* returned, SteadyClock::time_point deadline) {
  if (returned != nullptr) *returned = 0;
  if (state_ptr == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (in.size() > kMaxFrameBytes || out.size() > kMaxFrameBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DeviceHandle::State& st = *state_ptr;
  CriticalSectionLock lock(st.mu);
  if (st.broken || st.fd < 0) {
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }
  // A device closes a connection that stays silent before its first
  // request (the driver daemon after a few seconds). A handle opened long
  // before its first use connects again: nothing of it was read.
  if (st.sent == 0 && PeerHasClosed(st.fd)) {
    int err = 0;
    if (int fd = ConnectUnix(st.path, &err); fd >= 0) {
      ::close(st.fd);
      st.fd = fd;
    }
  }
  auto fail = [&](Io io, DWORD broken_error) REQUIRES(st.mu) {
    st.broken = true;
    ::shutdown(st.fd, SHUT_RDWR);
    SetLastError(io == Io::kTimedOut ? ERROR_SEM_TIMEOUT : broken_error);
    return false;
  };

  std::uint8_t header[kFrameHeaderBytes];
  PutLe32(header, code);
  PutLe32(header + 4, static_cast<std::uint32_t>(in.size()));
  PutLe32(header + 8, static_cast<std::uint32_t>(out.size()));
  // A device that refuses a request may answer and close before reading all
  // of it; its answer is still waiting to be read.
  Io sent;
  if (st.bell.has_mail() && PostMail(st.bell.client_mail(), st.sent + 1, header, in)) {
    ++st.sent;
    DoorbellCounts* counts = st.bell.counts();
    sent = Io::kOk;
    if (SignalAfterMail(counts->client_sent, st.sent, counts->server_asleep)) {
      std::uint8_t wake[kFrameHeaderBytes] = {};
      PutLe32(wake, kMailWake);
      sent = SendAllBy(st.fd, wake, {}, deadline);
    }
  } else {
    sent = SendAllBy(st.fd, header, in, deadline);
    if (sent == Io::kOk) {
      ++st.sent;
      if (st.bell.mapped()) {
        st.bell.counts()->client_sent.store(st.sent, std::memory_order_release);
      }
    }
  }
  if (sent == Io::kTimedOut) return fail(sent, ERROR_BROKEN_PIPE);

  std::uint8_t reply[kReplyHeaderBytes];
  std::uint32_t length = 0;
  bool too_long = false;
  ReplyBell rb{&st.bell, &st.watch, st.received, &st.wake_may_follow};
  if (Io io = RecvReply(st.fd, reply, out, &length, &too_long, deadline, &rb); io != Io::kOk) {
    return fail(io, too_long ? ERROR_INVALID_DATA : ERROR_BROKEN_PIPE);
  }
  ++st.received;
  if (rb.adopted) {
    // The device counts every frame of the connection, ours from its start.
    DoorbellCounts* counts = st.bell.counts();
    counts->client_sent.store(st.sent, std::memory_order_release);
    if (st.bell.has_mail()) counts->client_reads_mail.store(1, std::memory_order_release);
  }
  DWORD result = GetLe32(reply);
  if (sent != Io::kOk) st.broken = true;
  if (returned != nullptr) *returned = length;
  SetLastError(result);
  return result == ERROR_SUCCESS;
}

}  // namespace

std::uint32_t GetLe32(const std::uint8_t* p) {
  // Each byte is widened before its shift; a plain int would overflow for a top byte of 0x80 or
  // more.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool SendAll(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  while (!head.empty() || !body.empty()) {
    iovec iov[2];
    int n = 0;
    if (!head.empty()) iov[n++] = {const_cast<std::uint8_t*>(head.data()), head.size()};
    if (!body.empty()) iov[n++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto s = static_cast<std::size_t>(sent);
    const std::size_t from_head = s < head.size() ? s : head.size();
    head = head.subspan(from_head);
    body = body.subspan(s - from_head);
  }
  return true;
}

long SendWithDescriptor(int fd, std::span<const std::uint8_t> head,
                        std::span<const std::uint8_t> body, int passed) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                  {const_cast<std::uint8_t*>(body.data()), body.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

}  // namespace tessera::platform
