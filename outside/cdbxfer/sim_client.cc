/*
 * Carries SCSI commands to a simulator over a Unix stream socket and turns whatever comes back
 * into an Outcome. Execute packs the command into a pass-through request, makes sure there is a
 * usable connection, writes one frame and reads one reply, then copies the returned data into the
 * caller's buffer. The stream has no request numbers, so replies are matched to commands by order
 * alone. For that reason a failure after the request was sent closes the descriptor, and the next
 * call starts on a new connection.
 */
#include "outside/cdbxfer/sim_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessera::cdbxfer {

// The descriptor is close-on-exec, but a forked child still inherits it, which is why
// SimConnection also records the owning process.
UniqueFd ConnectUnixSocket(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused as well, because the terminating NUL copied below needs one byte of
  // sun_path.
  if (path.size() >= sizeof addr.sun_path) {
    *why = "socket path too long: " + path;
    return UniqueFd();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *why = std::string("socket: ") + std::strerror(errno);
    return fd;
  }
  int r;
  do {
    r = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  // The message is built before the descriptor is reset, since closing it could change errno.
  if (r < 0) {
    *why = "cannot connect to " + path + ": " + std::strerror(errno);
    fd.reset();
  }
  return fd;
}

bool SimConnection::Healthy() {
  // A forked child shares the parent's socket, and frames of both processes on one stream would
  // get mixed up.
  if (!fd_.valid() || owner_ != getpid()) return false;
  // An idle connection has nothing to read; anything readable means the
  // simulator closed it (it never speaks unasked).
  pollfd p{fd_.get(), POLLIN, 0};
  // The zero timeout makes this a check that does not wait. A hang-up is reported although only
  // POLLIN was asked for, and a poll error also counts as unhealthy, which costs no more than a
  // reconnect.
  int r = poll(&p, 1, 0);
  return r == 0;
}

bool SimConnection::Connect(std::string* why) {
  fd_ = ConnectUnixSocket(socket_, why);
  owner_ = getpid();
  return fd_.valid();
}

Outcome SimConnection::Execute(const Absl& absl, const Command& command, bool known_healthy) {
  scsi_wire::PassThroughRequest request;
  // The board number is not part of the request; the address is cut to the 8-bit fields of the
  // block.
  request.path_id = static_cast<std::uint8_t>(absl.bus);
  request.target_id = static_cast<std::uint8_t>(absl.id);
  request.lun = static_cast<std::uint8_t>(absl.lun);
  request.cdb.assign(command.cdb.begin(), command.cdb.end());
  request.direction = command.direction;
  request.timeout_seconds = command.timeout_seconds;
  request.sense_capacity = 0;
  if (command.direction == scsi_wire::Direction::kIn) {
    request.transfer_length = static_cast<std::uint32_t>(command.data_in.size());
  } else if (command.direction == scsi_wire::Direction::kOut) {
    request.transfer_length = static_cast<std::uint32_t>(command.data_out.size());
    request.data_out.assign(command.data_out.begin(), command.data_out.end());
  }
  std::vector<std::uint8_t> input = scsi_wire::EncodeRequest(request);
  // A data-in command with a 36-byte buffer gives 44 + 0 + 36 = 80; a command without data-in
  // gives 44.
  std::uint32_t capacity = scsi_wire::ReplyCapacity(request);

  std::string why;
  bool fresh = false;
  if (!known_healthy && !Healthy()) {
    if (!Connect(&why)) return NotDelivered(why);
    fresh = true;
  }
  if (!scsi_wire::WriteRequestFrame(fd_.get(), scsi_wire::kPassThroughCode, input, capacity)) {
    // Nothing reached the simulator: safe to send again on a new connection.
    fd_.reset();
    // A failed write means the last byte was not accepted, so the simulator cannot hold a whole
    // request. A connection opened by this very call gets no second try.
    if (fresh || !Connect(&why)) return NotDelivered(why.empty() ? "simulator closed" : why);
    if (!scsi_wire::WriteRequestFrame(fd_.get(), scsi_wire::kPassThroughCode, input, capacity)) {
      fd_.reset();
      return NotDelivered("cannot send to " + socket_);
    }
  }
  // One deadline covers the reply's header and body together, so an answer arriving in small
  // pieces cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + AnswerWait(command.timeout_seconds);
  scsi_wire::ReplyFrame frame;
  scsi_wire::ReadStatus status = scsi_wire::ReadReplyFrame(fd_.get(), capacity, &frame, deadline);
  if (status != scsi_wire::ReadStatus::kOk) {
    // Keeping the connection after a timeout would let the late answer be read as the reply to the
    // next command.
    fd_.reset();
    return NotDelivered(status == scsi_wire::ReadStatus::kTimeout
                            ? "no answer from " + socket_ + " in time"
                            : "connection to " + socket_ + " lost");
  }
  if (frame.result != 0) {
    fd_.reset();
    return NotDelivered(socket_ + " refused the request (error " + std::to_string(frame.result) +
                        ")");
  }
  scsi_wire::PassThroughReply reply;
  if (!scsi_wire::DecodeReply(frame.output, request, &reply, &why)) {
    fd_.reset();
    return NotDelivered(why);
  }
  Outcome out;
  out.result = reply.status;
  // DecodeReply has checked that the data is no longer than transfer_length, which was taken from
  // data_in.size(), so the copy fits. The count may be smaller than the buffer, and the bytes
  // beyond it are left untouched.
  if (command.direction == scsi_wire::Direction::kIn) {
    if (!reply.data_in.empty()) {
      std::memcpy(command.data_in.data(), reply.data_in.data(), reply.data_in.size());
    }
    out.transferred = static_cast<std::uint32_t>(reply.data_in.size());
  }
  return out;
}

}  // namespace tessera::cdbxfer
