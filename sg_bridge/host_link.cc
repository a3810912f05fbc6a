/*
 * Carries one request to a host side over a fresh Unix stream socket and collects its reply.
 * Exchange checks the sizes, connects, sends header and input as one frame, then reads a fixed
 * reply header and as many output bytes as that header announces. Local failures are turned into
 * Win32 codes, kept apart from the result the host side reports.
 */
#include "sg_bridge/host_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/device_io.h"
#include "platform/win32_types.h"

namespace tessera::sg_bridge {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor, so each early return in Exchange closes the connection. Copying is disabled
// because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Shifts make the byte order independent of the machine: 0x0102 is stored as 02 01 00 00.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// send may accept only part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL turns
// a closed peer into an error instead of a SIGPIPE that could end the calling program.
bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills `bytes` before `deadline`; 0 or the Win32 reason it could not.
std::uint32_t ReceiveAll(int fd, std::span<std::uint8_t> bytes, Clock::time_point deadline) {
  // The remaining time is computed anew in each round from a fixed deadline, so interruptions and
  // partial reads do not extend the wait. An empty span succeeds at once, which covers replies
  // without output.
  while (!bytes.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ERROR_SEM_TIMEOUT;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps a long wait within poll's int argument. A wait of 150 seconds polls for up to
    // 60, 60 and 30 seconds; an expired poll only leads back to the deadline check.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ERROR_BROKEN_PIPE;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed the connection while bytes were still due.
    if (n <= 0) return ERROR_BROKEN_PIPE;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t Exchange(const std::string& socket_path, std::uint32_t code,
                       std::span<const std::uint8_t> input, std::uint32_t output_capacity,
                       std::int64_t timeout_ms, HostReply* reply) {
  if (input.size() > platform::kMaxFrameBytes || output_capacity > platform::kMaxFrameBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so a length equal to the array is already too
  // long.
  if (socket_path.size() >= sizeof(address.sun_path)) return ERROR_FILE_NOT_FOUND;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return ERROR_NOT_ENOUGH_MEMORY;
  int rc;
  do {
    rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;

  // Frame layout: code at offset 0, input length at 4, output capacity at 8, then the input. With
  // 16 input bytes, offset 4 holds 10 00 00 00.
  std::vector<std::uint8_t> frame(platform::kFrameHeaderBytes + input.size());
  PutLe32(frame.data(), code);
  PutLe32(frame.data() + 4, static_cast<std::uint32_t>(input.size()));
  PutLe32(frame.data() + 8, output_capacity);
  if (!input.empty())
    std::memcpy(frame.data() + platform::kFrameHeaderBytes, input.data(), input.size());
  if (!SendAll(s.fd(), frame)) return ERROR_BROKEN_PIPE;

  // The time-out starts once the request is sent, and header and output share this one deadline.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint8_t head[platform::kReplyHeaderBytes];
  if (std::uint32_t why = ReceiveAll(s.fd(), head, deadline); why != ERROR_SUCCESS) return why;
  const std::uint32_t length = GetLe32(head + 4);
  // Checked before the vector is allocated, so the announced length cannot demand more memory than
  // the caller's capacity.
  if (length > output_capacity) return ERROR_INVALID_DATA;
  std::vector<std::uint8_t> output(length);
  if (std::uint32_t why = ReceiveAll(s.fd(), output, deadline); why != ERROR_SUCCESS) return why;
  // Stored only now that both parts have arrived, which keeps *reply untouched on every failure.
  reply->result = GetLe32(head);
  reply->output = std::move(output);
  return ERROR_SUCCESS;
}

}  // namespace tessera::sg_bridge
