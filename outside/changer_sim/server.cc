/*
 * Accepts clients on a Unix socket and runs their SCSI commands against one shared changer. Serve
 * polls the listening socket and an eventfd and gives each accepted connection a thread in Handle,
 * which repeats Answer until it returns false. Finished threads mark themselves under mu_, and
 * Reap joins and frees them. Listen must succeed before Serve, as it creates both descriptors that
 * Serve polls.
 */
#include "outside/changer_sim/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/machine.h"
#include "platform/win32_types.h"
#include "raw_scsi/wire.h"

namespace tessera::changer_sim {

Server::~Server() { Reap(true); }

bool Server::Listen(const std::filesystem::path& socket_path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof addr.sun_path) {
    *error = path + ": socket path longer than " + std::to_string(sizeof addr.sun_path - 1) +
             " bytes; use a shorter machine root";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  tessera::platform::MakeMachineFolder(socket_path.parent_path());
  listen_fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  wake_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!listen_fd_.valid() || !wake_fd_.valid()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  unlink(path.c_str());
  // bind creates the socket file with mode 0777 less the umask, here 0777 & ~0177 = 0600, so other
  // users stay out until chmod sets the final mode.
  mode_t old = umask(0177);
  int r = bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  umask(old);
  // In a shared machine the tape engine, run as the service's user, must
  // reach a simulator an administrator started.
  const mode_t mode = static_cast<mode_t>(tessera::platform::FileModeIn(socket_path.parent_path()));
  if (r != 0 || chmod(path.c_str(), mode) != 0 || listen(listen_fd_.get(), 64) != 0) {
    *error = path + ": cannot listen: " + std::strerror(errno);
    return false;
  }
  return true;
}

void Server::Shutdown() {
  std::uint64_t one = 1;
  // Nothing reads the eventfd back, so it stays readable: a Shutdown that comes after Listen but
  // before Serve still ends Serve at its first poll.
  ssize_t ignored = write(wake_fd_.get(), &one, sizeof one);
  (void)ignored;
}

// Connections leave the list under mu_ but are joined after it is released, because Handle takes
// mu_ to set done and a join under the lock could wait forever. With all set, shutdown first
// breaks threads out of a blocked read so that the joins can finish.
void Server::Reap(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all) shutdown(it->fd.get(), SHUT_RDWR);
      if (all || it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), connections_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (Connection& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void Server::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    // The one-second timeout lets finished threads be reaped while no client connects. After EINTR
    // both revents are still zero, so the loop goes round again.
    int r = poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    Reap(false);
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    cdbxfer::UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (connections_.size() >= kMaxConnections) continue;  // closes it
    Connection& c = connections_.emplace_back();
    c.fd = std::move(fd);
    c.initiator = cred.pid;
    // List nodes keep their address when others are added or spliced away, so the thread can hold
    // a reference to c.
    c.thread = std::thread([this, &c] { Handle(&c); });
  }
  Reap(true);
}

void Server::Handle(Connection* c) {
  while (Answer(c->fd.get(), c->initiator)) {
  }
  // The peer learns at once that the connection is over; the descriptor
  // itself is closed when the thread is reaped.
  shutdown(c->fd.get(), SHUT_RDWR);
  std::lock_guard<std::mutex> lock(mu_);
  c->done = true;
}

bool Server::Answer(int fd, pid_t initiator) {
  scsi_wire::RequestFrame frame;
  scsi_wire::ReadStatus status = scsi_wire::ReadRequestFrame(fd, &frame);
  if (status == scsi_wire::ReadStatus::kTooLarge) {
    scsi_wire::WriteReplyFrame(fd, ERROR_INVALID_PARAMETER, {});
    return false;
  }
  if (status != scsi_wire::ReadStatus::kOk) return false;
  const std::uint64_t start = MonotonicNanos();
  scsi_wire::PassThroughRequest request;
  std::string why;
  if (frame.code != scsi_wire::kPassThroughCode ||
      !scsi_wire::DecodeRequest(frame.input, &request, &why)) {
    scsi_wire::WriteReplyFrame(fd, ERROR_INVALID_PARAMETER, {});
    return false;
  }
  // Checked before the command runs, so that a move cannot take effect with no room to report its
  // result.
  if (frame.output_capacity < scsi_wire::ReplyCapacity(request)) {
    scsi_wire::WriteReplyFrame(fd, ERROR_INSUFFICIENT_BUFFER, {});
    return false;
  }
  Changer::Request r;
  r.initiator = initiator;
  r.path_id = request.path_id;
  r.target_id = request.target_id;
  r.lun = request.lun;
  r.cdb = request.cdb;
  r.data_out = request.data_out;
  r.data_in_capacity = request.direction == scsi_wire::Direction::kIn ? request.transfer_length : 0;
  r.autosense = request.sense_capacity > 0;
  Reply reply = queue_ != nullptr
                    ? queue_->Serve(request.cdb, [&] { return changer_.Execute(r); })
                    : changer_.Execute(r);
  // Must precede the moves below, which empty the reply's sense and data. The time span includes
  // any wait in the queue but not the client's idle time before the frame.
  log_.Append(initiator, request.cdb, request.data_out, start, MonotonicNanos(), reply);

  scsi_wire::PassThroughReply out;
  out.status = reply.status;
  if (reply.status == scsi::kCheckCondition) out.sense = std::move(reply.sense);
  out.data_in = std::move(reply.data);
  return scsi_wire::WriteReplyFrame(fd, 0, scsi_wire::EncodeReply(request, out));
}

}  // namespace tessera::changer_sim
