#include "port_driver/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/clock.h"
#include "platform/device_io.h"
#include "platform/machine.h"
#include "port_driver/remote_device_port.h"

namespace tessera::vhbadrv {

namespace fs = std::filesystem;

namespace {

// Each piece of a frame that has begun must come within this time (ms,
// scaled by the platform clock).
constexpr DWORD kFrameRestMs = kIdleCloseMs;
// A reply that the peer does not read is given up after this long.
constexpr int kSendTimeoutSeconds = 5;
// How often dead processes are looked for.
constexpr auto kJanitorInterval = std::chrono::milliseconds(250);
// How long a host's thread sleeps for the answer to a request it handed
// over, when the answer is due within the watch's budget.
constexpr int kCatchWaitMs = 5;

// Whether a worker's results of `input` bytes are a record the port device
// takes: its header at least, the whole record at most.
bool ResultsFit(std::size_t input) {
  return input >= kDriverBufferHeaderSize && input <= kDriverBufferSize;
}

// The same for results with the wait for the next request, whose reply is
// a whole record.
bool ResultsAndWaitFit(std::size_t input, std::uint32_t out_capacity) {
  return ResultsFit(input) && out_capacity >= kDriverBufferSize;
}

void Log(const std::string& message) { std::fprintf(stderr, "vhbadrv: %s\n", message.c_str()); }

std::chrono::milliseconds FrameRestTimeout() {
  auto scaled =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::ScaledWait(kFrameRestMs));
  return std::max(scaled, std::chrono::milliseconds(kMinIdleCloseMs));
}

// Closes a connection without discarding what the peer has yet to read:
// stop writing, swallow what it still sends for a moment, then close.
void CloseGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::uint8_t sink[4096];
  for (int rounds = 0; rounds < 1024; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    ssize_t got = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
    if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) break;
  }
  ::close(fd);
}

// The UID at the start of a request: text up to its terminator, which must
// lie within the 32 bytes. False when there is none.
bool ReadUid(std::span<const std::uint8_t> input, std::string* uid) {
  const auto* begin = reinterpret_cast<const char*>(input.data());
  const void* end = std::memchr(begin, 0, rdp::kUidSize);
  if (end == nullptr) return false;
  uid->assign(begin, static_cast<const char*>(end));
  return true;
}

}  // namespace

Server::Server()
    : driver_(DriverHooks{
          [this](const PortObject& port) {
            std::optional<fs::path> path =
                platform::DeviceSocketPath(rdp::PortDevicePath(rdp::DosDeviceName(port.index)));
            if (path)
              OpenListener("port:" + std::to_string(port.index), *path, Kind::kPort, port.index);
          },
          [this](const PortObject& port) {
            std::optional<fs::path> path =
                platform::DeviceSocketPath(rdp::ScsiPortName(port.scsi_port));
            if (path)
              OpenListener("host:" + std::to_string(port.scsi_port), *path, Kind::kHost,
                           port.scsi_port);
          },
          [this](const PortObject& port) {
            CloseListener("host:" + std::to_string(port.scsi_port));
          },
      }) {}

Server::~Server() { Stop(); }

DWORD Server::Start() {
  struct stat root {};
  owner_uid_ = ::stat(platform::MachineRoot().c_str(), &root) == 0 ? root.st_uid : ::geteuid();
  if ((root.st_mode & S_IWGRP) != 0) machine_group_ = root.st_gid;
  host_group_ = HostGroup();
  watch_budget_ = platform::SpinWatch::BudgetFromEnvironment();
  devices_dir_ = platform::RunDir() / "devices";
  scsi_dir_ = platform::RunDir() / "scsi";
  for (const fs::path& dir : {devices_dir_, scsi_dir_}) {
    MakePrivateDir(dir, dir == scsi_dir_ && host_group_.has_value());
    // Sockets left by a daemon that was killed; only one daemon runs here.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
  }
  // The port objects first: a client that finds the control device must
  // find them too.
  DWORD rc = driver_.Load();
  if (rc != ERROR_SUCCESS) {
    Log("cannot read the port objects: error " + std::to_string(rc));
    return rc;
  }
  std::optional<fs::path> control = platform::DeviceSocketPath(rdp::kControlDevicePath);
  if (!control) return ERROR_PATH_NOT_FOUND;
  OpenListener("control", *control, Kind::kControl, 0);
  {
    MutexLock lock(listeners_mu_);
    if (listeners_.count("control") == 0) return ERROR_ACCESS_DENIED;
  }
  janitor_ = std::thread([this] { JanitorLoop(); });
  return ERROR_SUCCESS;
}

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  std::map<std::string, std::unique_ptr<Listener>> listeners;
  {
    MutexLock lock(listeners_mu_);
    listeners_closed_ = true;
    listeners.swap(listeners_);
  }
  for (auto& [key, listener] : listeners) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(listener->wake_fd, &one, sizeof(one));
    if (listener->thread.joinable()) listener->thread.join();
    ::close(listener->fd);
    ::close(listener->wake_fd);
    std::error_code ec;
    fs::remove(listener->path, ec);
  }
  driver_.Stop();
  {
    MutexLock lock(janitor_mu_);
    janitor_stop_ = true;
  }
  janitor_cv_.notify_all();
  if (janitor_.joinable()) janitor_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    MutexLock lock(connections_mu_);
    connections.swap(connections_);
  }
  // Readers see the end of their stream; replies already due still go out.
  for (auto& connection : connections) ::shutdown(connection->fd, SHUT_RD);
  for (auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

void Server::OpenListener(const std::string& key, const fs::path& path, Kind kind,
                          unsigned number) {
  MutexLock lock(listeners_mu_);
  if (listeners_closed_ || listeners_.count(key) != 0) return;
  SocketAccess access;
  access.folder_group = machine_group_.has_value();
  if (kind == Kind::kHost) access.host_group = host_group_;
  int fd = ListenUnix(path, access);
  if (fd < 0) {
    Log("cannot listen on " + path.string() + ": " + std::strerror(errno));
    return;
  }
  // Accepts are tried until none is left, so they must not block.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return;
  }
  auto listener = std::make_unique<Listener>();
  listener->path = path;
  listener->fd = fd;
  listener->wake_fd = wake;
  listener->kind = kind;
  listener->number = number;
  Listener* raw = listener.get();
  listener->thread = std::thread([this, raw] { AcceptLoop(raw); });
  listeners_[key] = std::move(listener);
}

void Server::CloseListener(const std::string& key) {
  std::unique_ptr<Listener> listener;
  {
    MutexLock lock(listeners_mu_);
    auto it = listeners_.find(key);
    if (it == listeners_.end()) return;
    listener = std::move(it->second);
    listeners_.erase(it);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(listener->wake_fd, &one, sizeof(one));
  if (listener->thread.joinable()) listener->thread.join();
  // Unlink before closing, so no client reaches a socket that nobody serves.
  std::error_code ec;
  fs::remove(listener->path, ec);
  ::close(listener->fd);
  ::close(listener->wake_fd);
}

static std::chrono::milliseconds IdleCloseTimeout() {
  auto scaled =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::ScaledWait(kIdleCloseMs));
  return std::max(scaled, std::chrono::milliseconds(kMinIdleCloseMs));
}

void Server::AcceptLoop(Listener* listener) {
  std::vector<std::unique_ptr<Pending>> pending;
  std::vector<pollfd> fds;
  const auto idle_limit = IdleCloseTimeout();
  auto drop = [this](Pending& p) {
    ::close(p.fd);
    Release(p.peer.process.pid);
  };
  for (;;) {
    fds.assign({{listener->fd, POLLIN, 0}, {listener->wake_fd, POLLIN, 0}});
    auto now = std::chrono::steady_clock::now();
    auto next_deadline = std::chrono::steady_clock::time_point::max();
    for (const auto& p : pending) {
      fds.push_back({p->fd, POLLIN, 0});
      next_deadline = std::min(next_deadline, p->deadline);
    }
    int wait_ms = -1;
    if (!pending.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now);
      wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && fds[1].revents != 0) break;
    now = std::chrono::steady_clock::now();
    // What the waiting connections sent; fds[i + 2] is pending[i].
    std::vector<std::unique_ptr<Pending>> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      std::unique_ptr<Pending>& p = pending[i];
      if (rc > 0 && fds[i + 2].revents != 0) {
        ReadStatus status = p->reader.ReadAvailable(p->fd, &p->frame);
        if (status == ReadStatus::kClosed) {
          drop(*p);
          continue;
        }
        if (status != ReadStatus::kPartial) {
          StartServing(listener, std::move(p), status);
          continue;
        }
        p->deadline = now + idle_limit;
      }
      if (now >= p->deadline) {
        // Silent for too long; a frame left in the middle is answered as
        // malformed, as the serving thread answers it.
        if (p->reader.started()) WriteReply(p->fd, ERROR_INVALID_PARAMETER, {});
        drop(*p);
        continue;
      }
      still.push_back(std::move(p));
    }
    pending.swap(still);
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) AcceptNew(listener, &pending);
  }
  for (auto& p : pending) drop(*p);
}

void Server::AcceptNew(Listener* listener, std::vector<std::unique_ptr<Pending>>* pending) {
  // A few at a time, so the waiting connections are read in between.
  for (int round = 0; round < 64; ++round) {
    int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    // The serving thread reads and writes blocking; the accept thread only
    // ever reads with MSG_DONTWAIT.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval send_timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    auto p = std::make_unique<Pending>();
    p->fd = fd;
    if (!GetPeer(fd, &p->peer)) {
      ::close(fd);
      continue;
    }
    if (!Admit(p->peer.process.pid)) {
      // A fresh connection's buffer always takes the 8 bytes.
      WriteReply(fd, ERROR_REQ_NOT_ACCEP, {});
      ::close(fd);
      continue;
    }
    p->deadline = std::chrono::steady_clock::now() + IdleCloseTimeout();
    pending->push_back(std::move(p));
  }
}

bool Server::Admit(pid_t pid) {
  MutexLock lock(connections_mu_);
  unsigned& mine = open_per_process_[pid];
  if (open_connections_ < kMaxConnections && mine < kMaxConnectionsPerProcess) {
    ++open_connections_;
    ++mine;
    return true;
  }
  if (mine == 0) open_per_process_.erase(pid);
  ++refused_;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
    last_refusal_log_ = now;
    Log("too many connections (process " + std::to_string(pid) + ", " +
        std::to_string(open_connections_) + " open): refused " + std::to_string(refused_) +
        " so far");
  }
  return false;
}

void Server::Release(pid_t pid) {
  MutexLock lock(connections_mu_);
  if (open_connections_ > 0) --open_connections_;
  auto it = open_per_process_.find(pid);
  if (it != open_per_process_.end() && --it->second == 0) open_per_process_.erase(it);
}

void Server::StartServing(Listener* listener, std::unique_ptr<Pending> pending, ReadStatus status) {
  auto connection = std::make_unique<Connection>();
  connection->fd = pending->fd;
  connection->kind = listener->kind;
  connection->number = listener->number;
  connection->peer = pending->peer;
  connection->first = std::move(pending->frame);
  connection->reader = pending->reader;
  MutexLock lock(connections_mu_);
  // Reap the connections that have ended.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  Connection* raw = connection.get();
  connection->thread = std::thread([this, raw, status] { Serve(raw, status); });
  connections_.push_back(std::move(connection));
}

bool Server::Allowed(const Peer& peer, Kind kind) const {
  if (peer.uid == 0 || peer.uid == ::geteuid() || peer.uid == owner_uid_) return true;
  if (machine_group_ && peer.InGroup(*machine_group_)) return true;
  return kind == Kind::kHost && host_group_ && peer.InGroup(*host_group_);
}

void Server::Serve(Connection* connection, ReadStatus first_status) {
  const int fd = connection->fd;
  const auto rest_timeout = FrameRestTimeout();
  WorkerSlot slot;
  slot.port_index = connection->number;
  slot.fd = fd;
  slot.reader = &connection->reader;
  if (connection->kind == Kind::kPort) slot.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (connection->kind == Kind::kHost) {
    connection->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ConnectionBell* bell = nullptr;
  if (connection->kind != Kind::kControl) {
    // Host and worker connections carry requests back to back.
    connection->bell.page = platform::Doorbell::Create();
    // A host's next request and a hand-over come when hosts send: those
    // waits never nap. A worker's next frame is its answer to a command.
    connection->bell.watch = platform::SpinWatch(watch_budget_, /*naps=*/false);
    connection->bell.next_watch =
        platform::SpinWatch(watch_budget_, /*naps=*/connection->kind == Kind::kPort);
    connection->bell.frames_read = 1;  // the first request, read already
    bell = &connection->bell;
    slot.bell = bell;
  }
  RequestFrame frame = std::move(connection->first);
  if (!Allowed(connection->peer, connection->kind)) {
    // Answer the first request, so the stranger learns why.
    WriteReply(fd, ERROR_ACCESS_DENIED, {});
  } else {
    for (bool first = true;; first = false) {
      ReadStatus status =
          first ? first_status : ReadRequest(fd, rest_timeout, &connection->reader, &frame, bell);
      if (status == ReadStatus::kClosed) break;
      if (status != ReadStatus::kOk) {
        WriteReply(fd, ERROR_INVALID_PARAMETER, {});
        break;
      }
      Outcome outcome = Dispatch(*connection, &slot, frame);
      if (outcome.replied) {
        if (outcome.close) break;
        continue;
      }
      if (!WriteReply(fd, outcome.result,
                      outcome.keep ? outcome.record : std::span<const std::uint8_t>(outcome.output),
                      bell)) {
        if ((frame.code == rdp::IOCTL_THREAD_WAIT_FOR_COMMAND ||
             frame.code == rdp::IOCTL_THREAD_RESULTS_AND_WAIT) &&
            outcome.result == ERROR_SUCCESS) {
          driver_.ReturnToQueue(&slot);
        }
        break;
      }
      if (outcome.close) break;
    }
  }
  driver_.WorkerGone(&slot);
  CloseGracefully(fd);
  if (slot.wake_fd >= 0) ::close(slot.wake_fd);
  if (connection->wake_fd >= 0) ::close(connection->wake_fd);
  Release(connection->peer.process.pid);
  connection->done.store(true);
}

Server::Outcome Server::Dispatch(Connection& connection, WorkerSlot* slot, RequestFrame& frame) {
  switch (connection.kind) {
    case Kind::kControl:
      return Control(connection, frame);
    case Kind::kPort:
      return PortDevice(connection, slot, frame);
    case Kind::kHost:
      return Host(connection, frame);
  }
  return Outcome{ERROR_INVALID_FUNCTION, {}, true};
}

Server::Outcome Server::Control(Connection& connection, RequestFrame& frame) {
  const Outcome malformed{ERROR_INVALID_PARAMETER, {}, true};
  Outcome outcome;
  std::string uid;
  switch (frame.code) {
    case rdp::IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT: {
      if (frame.input.size() != sizeof(rdp::CreatePortObjectBuffer) ||
          frame.out_capacity < sizeof(rdp::CreatePortObjectBuffer) || !ReadUid(frame.input, &uid) ||
          uid.empty()) {
        return malformed;
      }
      PortObject created;
      outcome.result = driver_.CreatePortObject(uid, &created);
      if (outcome.result == ERROR_SUCCESS) outcome.output = frame.input;
      return outcome;
    }
    case rdp::IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME: {
      if (frame.input.size() != sizeof(rdp::DosDeviceNameBuffer) ||
          frame.out_capacity < sizeof(rdp::DosDeviceNameBuffer) || !ReadUid(frame.input, &uid)) {
        return malformed;
      }
      PortObject port;
      if (uid.empty() || !driver_.FindPortByUid(uid, &port)) {
        outcome.result = ERROR_FILE_NOT_FOUND;
        return outcome;
      }
      rdp::DosDeviceNameBuffer answer{};
      std::memcpy(answer.Uid, port.uid.data(), port.uid.size());
      std::string dos = rdp::DosDeviceName(port.index);
      std::string scsi = rdp::ScsiPortName(port.scsi_port);
      std::memcpy(answer.DosDeviceName, dos.data(), dos.size());
      std::memcpy(answer.ScsiPortName, scsi.data(), scsi.size());
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&answer);
      outcome.output.assign(bytes, bytes + sizeof(answer));
      return outcome;
    }
    case rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER:
    case rdp::IOCTL_UNREGISTER_PROCESS_WITH_DRIVER:
      if (!frame.input.empty()) return malformed;
      if (frame.code == rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER) {
        driver_.Register(connection.peer.process);
      } else {
        driver_.Unregister(connection.peer.process);
      }
      return outcome;
    default:
      return Outcome{ERROR_INVALID_FUNCTION, {}, true};
  }
}

Server::Outcome Server::PortDevice(Connection& connection, WorkerSlot* slot, RequestFrame& frame) {
  const Outcome malformed{ERROR_INVALID_PARAMETER, {}, true};
  const unsigned index = connection.number;
  Outcome outcome;
  switch (frame.code) {
    case rdp::IOCTL_NUMBDR_DEVICES_CONTROLLED: {
      if (frame.input.size() != sizeof(rdp::DevicesControlledBuffer) ||
          frame.out_capacity < sizeof(rdp::DevicesControlledBuffer)) {
        return malformed;
      }
      rdp::DevicesControlledBuffer devices;
      std::memcpy(&devices, frame.input.data(), sizeof(devices));
      outcome.result = driver_.Connect(index, devices.NumberOfDevices, connection.peer.process);
      if (outcome.result == ERROR_SUCCESS) outcome.output = frame.input;
      return outcome;
    }
    case rdp::IOCTL_UPDATE_DEVICES_CONTROLLED: {
      if (frame.input.size() != sizeof(rdp::DevicesControlledBuffer) ||
          frame.out_capacity < sizeof(rdp::DevicesControlledBuffer)) {
        return malformed;
      }
      rdp::DevicesControlledBuffer devices;
      std::memcpy(&devices, frame.input.data(), sizeof(devices));
      outcome.result =
          driver_.UpdateDevices(index, devices.NumberOfDevices, connection.peer.process);
      if (outcome.result == ERROR_SUCCESS) outcome.output = frame.input;
      return outcome;
    }
    case rdp::IOCTL_RELEASE_WAITING_THREADS: {
      if (frame.input.size() != sizeof(rdp::ReleaseThreadsBuffer)) return malformed;
      rdp::ReleaseThreadsBuffer release;
      std::memcpy(&release, frame.input.data(), sizeof(release));
      outcome.result =
          driver_.ReleaseWorkers(index, release.NumberOfThreads, connection.peer.process);
      return outcome;
    }
    case rdp::IOCTL_THREAD_WAIT_FOR_COMMAND:
      // The input is not read: a whole zeroed record, or nothing.
      if ((!frame.input.empty() && frame.input.size() != kDriverBufferSize) ||
          frame.out_capacity < kDriverBufferSize) {
        return malformed;
      }
      return AwaitCommand(connection, slot);
    case rdp::IOCTL_THREAD_RESULTS_AVAILABLE:
      if (!ResultsFit(frame.input.size())) return malformed;
      outcome.result = DeliverResults(slot, frame.input);
      return outcome;
    case rdp::IOCTL_THREAD_RESULTS_AND_WAIT:
      if (!ResultsAndWaitFit(frame.input.size(), frame.out_capacity)) return malformed;
      outcome.result = DeliverResults(slot, frame.input);
      if (outcome.result != ERROR_SUCCESS) return outcome;
      return AwaitCommand(connection, slot);
    case rdp::IOCTL_DISCONNECT_WAITING_THREADS:
      if (!frame.input.empty()) return malformed;
      driver_.Disconnect(index);
      return outcome;
    default:
      return Outcome{ERROR_INVALID_FUNCTION, {}, true};
  }
}

Server::Outcome Server::AwaitCommand(Connection& connection, WorkerSlot* slot) {
  Outcome outcome;
  std::shared_ptr<PendingRequest> request;
  const int fd = connection.fd;
  bool delivered = false;
  outcome.result = driver_.WaitForCommand(
      slot, [fd] { return PeerHungUp(fd); }, &request, &delivered);
  if (outcome.result == ERROR_BROKEN_PIPE) return Outcome{ERROR_OPERATION_ABORTED, {}, true};
  // A worker let go: it ends, and so does its connection.
  if (outcome.result == ERROR_CANCELLED) return Outcome{ERROR_CANCELLED, {}, true};
  if (delivered) {
    outcome.replied = true;
    return outcome;
  }
  if (outcome.result == ERROR_SUCCESS) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request->built.record.get());
    outcome.record = std::span(bytes, request->built.record_length);
    outcome.keep = std::move(request);
  }
  return outcome;
}

DWORD Server::DeliverResults(WorkerSlot* slot, std::span<const std::uint8_t> record) {
  std::shared_ptr<PendingRequest> reply_due;
  const DWORD result = driver_.ResultsAvailable(slot, record, &reply_due);
  // The host's reply goes out from here: one wake-up less before the host
  // has its answer.
  if (reply_due) ReplyToHost(reply_due);
  return result;
}

void Server::ReplyToHost(const std::shared_ptr<PendingRequest>& request) {
  DWORD host_result = ERROR_SUCCESS;
  std::vector<std::uint8_t> reply =
      ShapeHostReply(request->built, *request->built.record, request->out_capacity, &host_result);
  bool ok = WriteReply(request->host_fd, host_result, reply, request->host_bell);
  driver_.HostReplied(request, ok);
}

void Server::CatchAnswer(WorkerSlot* slot, bool spare_cpus) {
  ConnectionBell* bell = slot->bell;
  platform::DoorbellCounts* counts = bell->page.counts();
  platform::MailSlot* mail = bell->page.client_mail();
  platform::SpinWatch& watch = bell->next_watch;
  const std::uint32_t next = bell->frames_read + 1;
  // An answer due soon is waited for here: watched for while CPUs are to
  // spare, else slept for in poll (the worker then sends a wake-up frame
  // for its mail). One due later, and any wait that runs out, is the
  // slot's thread's, which also looks after the host's patience.
  bool came = false;
  if (watch.expected() <= platform::SpinWatch::kNapFrom && !slot->reader->started() &&
      !slot->reader->buffered()) {
    pollfd p{slot->fd, POLLIN, 0};
    platform::SpinWatch plain(std::chrono::microseconds(0));
    const int rc = (spare_cpus ? watch : plain)
                       .Poll(
                           &p, 1, kCatchWaitMs,
                           [&] { return platform::SentBeyond(counts->client_sent, next - 1); },
                           &came, &counts->server_asleep,
                           [&] { return platform::MailHolds(mail, next); });
    came = platform::MailHolds(mail, next);
    // The wake-up frame of the mail, if one came, is taken off the socket
    // now, so that the next wait does not end at once on it.
    if (came && rc > 0) platform::TakeWakeFrames(slot->fd, platform::kFrameHeaderBytes);
  }
  // Only a whole answer-and-wait in the mail slot is taken here; the
  // checks are those of the port device, so that the read cannot fail.
  std::uint8_t head[platform::kFrameHeaderBytes];
  std::size_t length = 0;
  const bool answer =
      came && platform::PeekMail(mail, next, head, &length) &&
      platform::GetLe32(head) == rdp::IOCTL_THREAD_RESULTS_AND_WAIT &&
      platform::GetLe32(head + 4) == length - platform::kFrameHeaderBytes &&
      ResultsAndWaitFit(length - platform::kFrameHeaderBytes, platform::GetLe32(head + 8));
  if (!answer) {
    driver_.HandBack(slot);
    return;
  }
  RequestFrame frame;
  if (ReadRequest(slot->fd, FrameRestTimeout(), slot->reader, &frame, bell) != ReadStatus::kOk) {
    // Not to be: the frame was checked. The worker's connection ends.
    ::shutdown(slot->fd, SHUT_RDWR);
    driver_.HandBack(slot);
    return;
  }
  std::shared_ptr<PendingRequest> reply_due;
  driver_.ResultsAvailable(slot, frame.input, &reply_due);
  // The slot is free before the host's reply goes out: another host's
  // request may go to it meanwhile.
  driver_.AnswerCaught(slot);
  if (reply_due) ReplyToHost(reply_due);
}

void Server::RetireFinished(Connection& connection) {
  std::shared_ptr<PendingRequest> last = std::move(connection.finished);
  // Only a request nobody else holds gives its record up: a worker that
  // still holds one that timed out may yet try to answer into it.
  if (last && last.use_count() == 1 && last->built.record) {
    connection.spare_record = std::move(last->built.record);
  }
}

Server::Outcome Server::Host(Connection& connection, RequestFrame& frame) {
  if (!IsHostCode(frame.code)) return Outcome{ERROR_INVALID_FUNCTION, {}, true};
  Outcome outcome;
  PortObject port;
  if (!driver_.FindPortByScsi(connection.number, &port)) {
    outcome.result = ERROR_OPERATION_ABORTED;
    return outcome;
  }
  BuiltRequest built;
  built.record = std::move(connection.spare_record);
  DWORD rc = BuildHostRequest(frame.code, frame.input, frame.out_capacity, port.uid, &built);
  if (rc != ERROR_SUCCESS) return Outcome{rc, {}, true};
  std::shared_ptr<PendingRequest> request;
  WorkerSlot* handed = nullptr;
  const int fd = connection.fd;
  const int host_wake_fd = connection.wake_fd;
  outcome.result = driver_.Submit(connection.number, std::move(built), fd, &connection.bell,
                                  frame.out_capacity, &request, &handed);
  if (outcome.result != ERROR_SUCCESS) return outcome;
  if (handed != nullptr) {
    // A worker was waiting: its reply goes out from here rather than after
    // waking its connection's thread.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request->built.record.get());
    bool ok = WriteReply(handed->fd, ERROR_SUCCESS, std::span(bytes, request->built.record_length),
                         handed->bell);
    // With the page out, the worker's answer may come as mail for this
    // thread to catch.
    const bool catching = ok && handed->bell != nullptr && handed->bell->page.has_mail() &&
                          handed->bell->page_sent.load(std::memory_order_acquire);
    const bool spare = driver_.Delivered(handed, ok, catching);
    if (catching) CatchAnswer(handed, spare);
  }
  RetireFinished(connection);
  connection.finished = request;
  outcome.result = driver_.Await(
      request, [fd] { return PeerHungUp(fd); }, host_wake_fd);
  if (outcome.result != ERROR_SUCCESS) return outcome;
  if (request->replied_by_worker) {
    outcome.replied = true;
    outcome.close = !request->reply_ok;
    return outcome;
  }
  outcome.output =
      ShapeHostReply(request->built, *request->built.record, frame.out_capacity, &outcome.result);
  return outcome;
}

void Server::JanitorLoop() {
  const fs::path root = platform::MachineRoot();
  for (;;) {
    {
      MutexLock lock(janitor_mu_);
      if (janitor_stop_) return;
      janitor_cv_.wait_for(janitor_mu_, kJanitorInterval);
      if (janitor_stop_) return;
    }
    driver_.CheckProcesses();
    // A machine whose root was removed has nobody left to serve.
    std::error_code ec;
    if (!fs::exists(root / "run", ec) && !ec) {
      Log("machine root " + root.string() + " is gone: stopping");
      ::kill(::getpid(), SIGTERM);
      return;
    }
  }
}

}  // namespace tessera::vhbadrv
