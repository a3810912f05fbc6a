#include "raw_scsi/sim_client.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tessera::cdbxfer {

UniqueFd ConnectUnixSocket(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
  if (r < 0) {
    *why = "cannot connect to " + path + ": " + std::strerror(errno);
    fd.reset();
  }
  return fd;
}

namespace {

// getpid is a system call, and every command asks whether a fork has
// happened since its connection was opened: the answer is kept for the
// process and renewed in a forked child.
std::atomic<pid_t> process_id{0};
std::once_flag process_id_once;

pid_t CurrentProcessId() {
  std::call_once(process_id_once, [] {
    process_id.store(getpid());
    pthread_atfork(nullptr, nullptr, [] { process_id.store(getpid()); });
  });
  return process_id.load(std::memory_order_relaxed);
}

}  // namespace

bool SimConnection::Connected() const { return fd_.valid() && owner_ == CurrentProcessId(); }

bool SimConnection::Connect(std::string* why) {
  fd_ = ConnectUnixSocket(socket_, why);
  owner_ = CurrentProcessId();
  return fd_.valid();
}

Outcome SimConnection::Execute(const Absl& absl, const Command& command) {
  if (Connected()) {
    if (std::optional<Outcome> out = ExecuteOnOpen(absl, command)) return *out;
  }
  std::string why;
  if (!Connect(&why)) return NotDelivered(why);
  if (std::optional<Outcome> out = ExecuteOnOpen(absl, command)) return *out;
  return NotDelivered("cannot send to " + socket_);
}

std::optional<Outcome> SimConnection::ExecuteOnOpen(const Absl& absl, const Command& command) {
  if (!Connected()) return std::nullopt;
  scsi_wire::PassThroughRequest request;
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
  std::uint32_t capacity = scsi_wire::ReplyCapacity(request);

  // A simulator that has closed its end refuses the write at once (a
  // stream socket whose peer is gone fails with EPIPE), so nothing reached
  // it and the request may go again on a new connection; that is why no
  // look whether it hung up is needed first.
  if (!scsi_wire::WriteRequestFrame(fd_.get(), scsi_wire::kPassThroughCode, input, capacity)) {
    fd_.reset();
    return std::nullopt;
  }
  std::string why;
  auto deadline = std::chrono::steady_clock::now() + AnswerWait(command.timeout_seconds);
  scsi_wire::ReplyFrame frame;
  scsi_wire::ReadStatus status = scsi_wire::ReadReplyFrame(fd_.get(), capacity, &frame, deadline);
  if (status != scsi_wire::ReadStatus::kOk) {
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
  if (command.direction == scsi_wire::Direction::kIn) {
    if (!reply.data_in.empty()) {
      std::memcpy(command.data_in.data(), reply.data_in.data(), reply.data_in.size());
    }
    out.transferred = static_cast<std::uint32_t>(reply.data_in.size());
  }
  return out;
}

}  // namespace tessera::cdbxfer
