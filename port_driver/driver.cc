#include "port_driver/driver.h"

#include "port_driver/wire.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "platform/kernel_scsi_hosts.h"
#include "platform/request_deadline.h"
#include "port_driver/port_store.h"
#include "port_driver/remote_device_port.h"

namespace tessera::vhbadrv {
namespace {

// How often blocked calls look whether their peer is still there.
constexpr auto kPeerCheckInterval = std::chrono::milliseconds(200);
// How long a worker connection waiting in poll sleeps between looks (it is
// woken for everything else).
constexpr int kIdlePollMs = 1000;

// A host's time-out as the clock runs it (scaled).
std::chrono::milliseconds ScaledTimeout(std::uint32_t seconds) {
  std::chrono::duration<double, std::milli> span(static_cast<double>(seconds) * 1000.0 *
                                                 platform::TimeScale());
  return std::chrono::duration_cast<std::chrono::milliseconds>(span);
}

// The CPUs this process may run on.
std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// The threads on a command's way through the driver: the host's, the
// driver's host thread and the worker's, and the worker connection's
// thread when it reads the answer.
constexpr std::size_t kThreadsPerCommand = 3;
constexpr std::size_t kThreadsWithSlotThread = 4;

}  // namespace

Driver::Driver(DriverHooks hooks) : hooks_(std::move(hooks)) {
  MutexLock lock(mu_);
  cpus_ = UsableCpus();
}

DWORD Driver::Load() {
  std::vector<PortObject> stored;
  unsigned count = 0;
  DWORD rc = LoadPortObjects(&stored, &count);
  if (rc != ERROR_SUCCESS) return rc;
  // A kernel host may have taken a port's number since it was made (hosts
  // come with modules and hot plug): the port moves above them, so that no
  // board names two adapters. The virtual libraries' sections follow at the
  // configuration's next load.
  const std::set<unsigned> kernel_hosts = platform::KernelScsiHosts();
  for (PortObject& object : stored) {
    if (kernel_hosts.count(object.scsi_port) == 0) continue;
    std::vector<PortObject> others;
    for (const PortObject& other : stored) {
      if (other.index != object.index) others.push_back(other);
    }
    PortObject moved = object;
    if (NextFreeScsiPort(others, &moved.scsi_port) != ERROR_SUCCESS ||
        StorePortObject(moved, count) != ERROR_SUCCESS) {
      continue;  // kept as it is: still served, only ambiguous
    }
    std::fprintf(stderr, "vhbadrv: port %s moves from SCSI port %u to %u: the kernel has a host %u\n",
                 object.uid.c_str(), object.scsi_port, moved.scsi_port, object.scsi_port);
    object = moved;
  }
  MutexLock hooks_lock(hooks_mu_);
  {
    MutexLock lock(mu_);
    ports_.clear();
    for (const PortObject& object : stored) {
      auto port = std::make_unique<Port>();
      port->object = object;
      ports_.push_back(std::move(port));
    }
    next_index_ = count;
  }
  if (hooks_.port_created) {
    for (const PortObject& object : stored) hooks_.port_created(object);
  }
  return ERROR_SUCCESS;
}

std::vector<PortObject> Driver::Ports() const {
  MutexLock lock(mu_);
  std::vector<PortObject> out;
  for (const auto& port : ports_) out.push_back(port->object);
  return out;
}

bool Driver::FindPortByUid(std::string_view uid, PortObject* found) const {
  MutexLock lock(mu_);
  for (const auto& port : ports_) {
    if (port->object.uid == uid) {
      *found = port->object;
      return true;
    }
  }
  return false;
}

bool Driver::FindPortByScsi(unsigned scsi_port, PortObject* found) const {
  MutexLock lock(mu_);
  for (const auto& port : ports_) {
    if (port->object.scsi_port == scsi_port) {
      *found = port->object;
      return true;
    }
  }
  return false;
}

Driver::Port* Driver::PortAt(unsigned index) {
  for (auto& port : ports_) {
    if (port->object.index == index) return port.get();
  }
  return nullptr;
}

DWORD Driver::CreatePortObject(std::string_view uid, PortObject* created) {
  MutexLock hooks_lock(hooks_mu_);
  {
    MutexLock lock(mu_);
    if (stopping_) return ERROR_OPERATION_ABORTED;
    std::vector<PortObject> objects;
    for (const auto& port : ports_) {
      if (port->object.uid == uid) return ERROR_ALREADY_EXISTS;
      objects.push_back(port->object);
    }
    PortObject object;
    object.index = next_index_;
    object.uid = std::string(uid);
    DWORD rc = NextFreeScsiPort(objects, &object.scsi_port);
    if (rc != ERROR_SUCCESS) return rc;
    rc = StorePortObject(object, next_index_ + 1);
    if (rc != ERROR_SUCCESS) return rc;
    auto port = std::make_unique<Port>();
    port->object = object;
    ports_.push_back(std::move(port));
    ++next_index_;
    *created = object;
  }
  if (hooks_.port_created) hooks_.port_created(*created);
  return ERROR_SUCCESS;
}

void Driver::Register(const ProcessIdentity& process) {
  MutexLock lock(mu_);
  registrations_[process.pid] = process;
}

void Driver::Unregister(const ProcessIdentity& process) {
  MutexLock lock(mu_);
  auto it = registrations_.find(process.pid);
  if (it != registrations_.end() && it->second == process) registrations_.erase(it);
}

std::size_t Driver::RegistrationCount() const {
  MutexLock lock(mu_);
  return registrations_.size();
}

void Driver::FinishLocked(PendingRequest& request, DWORD error) {
  if (request.state == PendingRequest::State::kDone) return;
  request.state = PendingRequest::State::kDone;
  request.error = error;
  std::erase_if(in_flight_, [&](const auto& entry) { return entry.get() == &request; });
  // A host whose reply another thread writes is woken once that is done
  // (HostReplied), not before: waking it now would only delay the reply.
  if (!request.replied_by_worker) {
    request.done_cv.notify_all();
    if (request.waiter_polling) KickConnection(request.host_bell, request.waiter_wake_fd);
  }
}

bool Driver::DisconnectLocked(Port& port) {
  bool was_connected = port.connected;
  port.connected = false;
  port.owner = ProcessIdentity{};
  ++port.generation;
  for (auto& request : port.queue) FinishLocked(*request, ERROR_OPERATION_ABORTED);
  port.queue.clear();
  for (WorkerSlot* slot : port.idle) WakeSlotLocked(slot);
  // Held requests are counted down as their workers give them back; the
  // count of a port connected anew starts from what is still held.
  return was_connected;
}

void Driver::WakeIdleLocked(Port& port) {
  if (!port.idle.empty() && AnyTakeableLocked(port)) WakeSlotLocked(port.idle.back());
}

void Driver::WakeSlotLocked(WorkerSlot* slot) {
  // A waiting slot watches nothing: its eventfd is always written.
  if (slot->polling) KickConnection(nullptr, slot->wake_fd);
  slot->cv.notify_one();
}

bool Driver::MayTakeLocked(Port& port, const PendingRequest& request) {
  if (request.target == kNoTarget) return true;
  auto it = port.taken.find(request.target);
  return it == port.taken.end() || it->second < kMaxTakenPerTarget;
}

bool Driver::AnyTakeableLocked(Port& port) {
  for (const auto& request : port.queue) {
    if (request->state == PendingRequest::State::kQueued && MayTakeLocked(port, *request)) {
      return true;
    }
  }
  return false;
}

void Driver::HoldLocked(WorkerSlot* slot, std::shared_ptr<PendingRequest> request) {
  if (Port* port = PortAt(request->port_index); port && request->target != kNoTarget) {
    ++port->taken[request->target];
  }
  slot->held = std::move(request);
}

std::shared_ptr<PendingRequest> Driver::ReleaseLocked(WorkerSlot* slot) {
  std::shared_ptr<PendingRequest> request = std::move(slot->held);
  slot->held.reset();
  if (!request) return request;
  Port* port = PortAt(request->port_index);
  if (port == nullptr || request->target == kNoTarget) return request;
  auto it = port->taken.find(request->target);
  if (it != port->taken.end() && --it->second == 0) port->taken.erase(it);
  // A request of this target may have been waiting for the slot.
  WakeIdleLocked(*port);
  return request;
}

void Driver::LeaveIdleLocked(Port& port, WorkerSlot* slot) {
  if (!slot->idle) return;
  slot->idle = false;
  std::erase(port.idle, slot);
}

void Driver::RequeueLocked(std::shared_ptr<PendingRequest> request) {
  if (request->state != PendingRequest::State::kTaken) return;
  Port* port = PortAt(request->port_index);
  if (port == nullptr || !port->connected || stopping_) {
    FinishLocked(*request, ERROR_OPERATION_ABORTED);
    return;
  }
  request->state = PendingRequest::State::kQueued;
  port->queue.push_front(std::move(request));
  WakeIdleLocked(*port);
}

namespace {

bool AboveLimit(std::uint32_t devices) {
  const DWORD limit = MaxDevicesControlled();
  return limit != 0 && devices > limit;
}

}  // namespace

DWORD Driver::Connect(unsigned port_index, std::uint32_t devices, const ProcessIdentity& process) {
  if (AboveLimit(devices)) return ERROR_NOT_ENOUGH_QUOTA;
  MutexLock hooks_lock(hooks_mu_);
  PortObject object;
  {
    MutexLock lock(mu_);
    if (stopping_) return ERROR_OPERATION_ABORTED;
    Port* port = PortAt(port_index);
    if (port == nullptr) return ERROR_FILE_NOT_FOUND;
    if (port->connected && port->owner.Alive()) return ERROR_DEVICE_IN_USE;
    if (port->connected) DisconnectLocked(*port);  // its process died
    port->connected = true;
    port->owner = process;
    port->devices = devices;
    port->release = 0;
    ++port->generation;
    object = port->object;
  }
  if (hooks_.host_opened) hooks_.host_opened(object);
  return ERROR_SUCCESS;
}

DWORD Driver::UpdateDevices(unsigned port_index, std::uint32_t devices,
                            const ProcessIdentity& process) {
  if (AboveLimit(devices)) return ERROR_NOT_ENOUGH_QUOTA;
  MutexLock lock(mu_);
  Port* port = PortAt(port_index);
  if (port == nullptr) return ERROR_FILE_NOT_FOUND;
  if (!port->connected || !(port->owner == process)) return ERROR_NOT_OWNER;
  port->devices = devices;
  return ERROR_SUCCESS;
}

DWORD Driver::ReleaseWorkers(unsigned port_index, std::uint32_t count,
                             const ProcessIdentity& process) {
  MutexLock lock(mu_);
  Port* port = PortAt(port_index);
  if (port == nullptr) return ERROR_FILE_NOT_FOUND;
  if (!port->connected || !(port->owner == process)) return ERROR_NOT_OWNER;
  port->release += count;
  for (WorkerSlot* slot : port->idle) WakeSlotLocked(slot);
  return ERROR_SUCCESS;
}

void Driver::Disconnect(unsigned port_index) {
  MutexLock hooks_lock(hooks_mu_);
  PortObject object;
  {
    MutexLock lock(mu_);
    Port* port = PortAt(port_index);
    if (port == nullptr) return;
    DisconnectLocked(*port);
    object = port->object;
  }
  if (hooks_.host_closed) hooks_.host_closed(object);
}

DWORD Driver::WaitForCommand(WorkerSlot* slot, const std::function<bool()>& hung_up,
                             std::shared_ptr<PendingRequest>* request, bool* delivered) {
  *delivered = false;
  MutexLock lock(mu_);
  if (slot->held) FinishLocked(*ReleaseLocked(slot), ERROR_IO_DEVICE);
  Port* port = PortAt(slot->port_index);
  if (port == nullptr || stopping_ || !port->connected) return ERROR_OPERATION_ABORTED;
  const std::uint64_t generation = port->generation;
  slot->generation = generation;
  for (;;) {
    // A host thread that took this slot owns its socket until it is done.
    if (slot->handover == WorkerSlot::Handover::kWriting ||
        slot->handover == WorkerSlot::Handover::kHostReads) {
      slot->cv.wait(mu_);
      continue;
    }
    if (slot->handover == WorkerSlot::Handover::kDelivered) {
      slot->handover = WorkerSlot::Handover::kNone;
      *request = slot->held;
      *delivered = true;
      return ERROR_SUCCESS;
    }
    if (slot->handover == WorkerSlot::Handover::kFailed) {
      slot->handover = WorkerSlot::Handover::kNone;
      return ERROR_BROKEN_PIPE;
    }
    if (stopping_ || !port->connected || port->generation != generation) {
      LeaveIdleLocked(*port, slot);
      return ERROR_OPERATION_ABORTED;
    }
    if (port->release > 0) {
      --port->release;
      LeaveIdleLocked(*port, slot);
      return ERROR_CANCELLED;
    }
    // The oldest request whose target is below its bound; ended ones go.
    std::erase_if(port->queue, [](const auto& queued) {
      return queued->state != PendingRequest::State::kQueued;
    });
    auto next = std::find_if(port->queue.begin(), port->queue.end(),
                             [&](const auto& queued) { return MayTakeLocked(*port, *queued); });
    if (next != port->queue.end()) {
      std::shared_ptr<PendingRequest> taken = std::move(*next);
      port->queue.erase(next);
      LeaveIdleLocked(*port, slot);
      taken->state = PendingRequest::State::kTaken;
      HoldLocked(slot, taken);
      WakeIdleLocked(*port);
      *request = std::move(taken);
      return ERROR_SUCCESS;
    }
    if (!slot->idle) {
      slot->idle = true;
      port->idle.push_back(slot);
    }
    if (slot->wake_fd < 0) {
      slot->cv.wait_for(mu_, kPeerCheckInterval);
      if (slot->handover == WorkerSlot::Handover::kNone && hung_up()) {
        LeaveIdleLocked(*port, slot);
        return ERROR_BROKEN_PIPE;
      }
      continue;
    }
    slot->polling = true;
    mu_.unlock();
    // Asleep until a kick (a request in the queue, a frame handed back, the
    // port's end) or the worker's hang-up. The worker's frames are not
    // this wait's: whoever holds its request reads them.
    pollfd fds[2] = {{slot->fd, POLLRDHUP, 0}, {slot->wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kIdlePollMs);
    if (ready > 0 && fds[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(slot->wake_fd, &count, sizeof(count));
    }
    mu_.lock();
    slot->polling = false;
    if (slot->handover == WorkerSlot::Handover::kNone && (ready == 0 || fds[0].revents != 0) &&
        hung_up()) {
      LeaveIdleLocked(*port, slot);
      return ERROR_BROKEN_PIPE;
    }
  }
}

DWORD Driver::ResultsAvailable(WorkerSlot* slot, std::span<const std::uint8_t> record,
                               std::shared_ptr<PendingRequest>* reply_due) {
  MutexLock lock(mu_);
  if (!slot->held) return ERROR_INVALID_FUNCTION;
  std::shared_ptr<PendingRequest> request = ReleaseLocked(slot);
  if (request->state == PendingRequest::State::kTaken && record.size() >= kDriverBufferHeaderSize &&
      record.size() <= kDriverBufferSize) {
    auto* answer = reinterpret_cast<std::uint8_t*>(request->built.record.get());
    std::memcpy(answer, record.data(), record.size());
    // What the worker left out counts as zero, as far as the reply reads.
    const std::size_t extent = AnswerExtent(request->built);
    if (extent > record.size()) std::memset(answer + record.size(), 0, extent - record.size());
    request->replied_by_worker = request->host_fd >= 0;
    FinishLocked(*request, ERROR_SUCCESS);
    if (request->replied_by_worker) *reply_due = std::move(request);
  }
  return ERROR_SUCCESS;
}

void Driver::HostReplied(const std::shared_ptr<PendingRequest>& request, bool ok) {
  MutexLock lock(mu_);
  request->reply_written = true;
  request->reply_ok = ok;
  request->done_cv.notify_all();
  // A host that sends its next request soon after a reply finds its
  // connection's thread awake for it, woken alongside the host rather than
  // by it.
  if (request->waiter_polling && request->host_bell != nullptr &&
      request->host_bell->gap.typical() <= platform::SpinWatch::kDefaultBudget) {
    KickConnection(request->host_bell, request->waiter_wake_fd);
  }
}

bool Driver::Delivered(WorkerSlot* slot, bool ok, bool host_reads) {
  MutexLock lock(mu_);
  const bool spare = CpusToSpareLocked(kThreadsPerCommand);
  if (ok && host_reads) {
    slot->handover = WorkerSlot::Handover::kHostReads;
    return spare;
  }
  if (ok) {
    slot->handover = WorkerSlot::Handover::kDelivered;
    // The slot's thread is woken now, beside the worker, so that it is
    // awake when the answer comes instead of being woken by it: one
    // wake-up less on the host's way. An answer a millisecond or more
    // away it waits for with a nap. A sooner one only while the commands
    // in flight leave a CPU to spare beside their threads (four each);
    // with fewer, the early wake-up would take a CPU from a thread with
    // work.
    if (slot->polling && slot->bell != nullptr &&
        (slot->bell->gap.typical() >= platform::SpinWatch::kNapFrom ||
         CpusToSpareLocked(kThreadsWithSlotThread))) {
      WakeSlotLocked(slot);
    }
  } else {
    slot->handover = WorkerSlot::Handover::kFailed;
    std::shared_ptr<PendingRequest> request = ReleaseLocked(slot);
    if (request) RequeueLocked(std::move(request));
  }
  slot->cv.notify_one();
  return spare;
}

bool Driver::CpusToSpareLocked(std::size_t threads_per_command) const {
  return in_flight_.size() * threads_per_command < cpus_;
}

void Driver::AnswerCaught(WorkerSlot* slot) {
  MutexLock lock(mu_);
  slot->handover = WorkerSlot::Handover::kNone;
  Port* port = PortAt(slot->port_index);
  // Waiting again is the slot's thread's own business where anything
  // else is to be done: a request in the queue, a worker to let go, the
  // port's end.
  if (port != nullptr && slot->polling && !stopping_ && port->connected &&
      port->generation == slot->generation && port->release == 0 && !AnyTakeableLocked(*port)) {
    if (!slot->idle) {
      slot->idle = true;
      port->idle.push_back(slot);
    }
    slot->cv.notify_one();
    return;
  }
  WakeSlotLocked(slot);
}

void Driver::HandBack(WorkerSlot* slot) {
  MutexLock lock(mu_);
  slot->handover = WorkerSlot::Handover::kDelivered;
  WakeSlotLocked(slot);
}

void Driver::ReturnToQueue(WorkerSlot* slot) {
  MutexLock lock(mu_);
  if (!slot->held) return;
  RequeueLocked(ReleaseLocked(slot));
}

void Driver::WorkerGone(WorkerSlot* slot) {
  MutexLock lock(mu_);
  if (!slot->held) return;
  FinishLocked(*ReleaseLocked(slot), ERROR_IO_DEVICE);
}

DWORD Driver::Submit(unsigned scsi_port, BuiltRequest built, int host_fd, ConnectionBell* host_bell,
                     std::uint32_t out_capacity, std::shared_ptr<PendingRequest>* request,
                     WorkerSlot** handed) {
  *handed = nullptr;
  MutexLock lock(mu_);
  if (stopping_) return ERROR_OPERATION_ABORTED;
  Port* port = nullptr;
  for (auto& candidate : ports_) {
    if (candidate->object.scsi_port == scsi_port) port = candidate.get();
  }
  if (port == nullptr || !port->connected) return ERROR_OPERATION_ABORTED;
  auto pending = std::make_shared<PendingRequest>();
  // The worker learns when the host stops waiting, on the machine's
  // monotonic clock, which every process shares.
  const std::chrono::milliseconds timeout = ScaledTimeout(built.timeout_seconds);
  pending->deadline = Clock::now() + timeout;
  StampRequestDeadline(*built.record, static_cast<std::uint64_t>(timeout.count()));
  pending->built = std::move(built);
  pending->port_index = port->object.index;
  if (pending->built.record->IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    pending->target = pending->built.block.PathId * 256 + pending->built.block.TargetId;
  }
  pending->host_fd = host_fd;
  pending->host_bell = host_bell;
  pending->out_capacity = out_capacity;
  in_flight_.push_back(pending);
  // Straight to a waiting worker, unless its target has as many with
  // workers as it may or an older request could go first (the queue then
  // holds only requests of targets at their bound).
  if (!port->idle.empty() && MayTakeLocked(*port, *pending) && !AnyTakeableLocked(*port)) {
    WorkerSlot* slot = port->idle.back();
    port->idle.pop_back();
    slot->idle = false;
    slot->handover = WorkerSlot::Handover::kWriting;
    pending->state = PendingRequest::State::kTaken;
    HoldLocked(slot, pending);
    *handed = slot;
  } else {
    port->queue.push_back(pending);
    WakeIdleLocked(*port);
  }
  *request = std::move(pending);
  return ERROR_SUCCESS;
}

DWORD Driver::Await(const std::shared_ptr<PendingRequest>& request,
                    const std::function<bool()>& hung_up, int wake_fd) {
  MutexLock lock(mu_);
  request->waiter_wake_fd = wake_fd;
  // The peer is looked at once per interval, not on every wake-up: the look
  // is a system call made under the driver's lock.
  Clock::time_point next_check = Clock::now() + kPeerCheckInterval;
  while (request->state != PendingRequest::State::kDone ||
         (request->replied_by_worker && !request->reply_written)) {
    if (request->state == PendingRequest::State::kDone) {
      request->done_cv.wait_for(mu_, kPeerCheckInterval);
      continue;
    }
    Clock::time_point now = Clock::now();
    DWORD give_up = ERROR_SUCCESS;
    if (now >= request->deadline) {
      give_up = ERROR_SEM_TIMEOUT;
    } else if (now >= next_check) {
      next_check = now + kPeerCheckInterval;
      if (hung_up()) give_up = ERROR_OPERATION_ABORTED;
    }
    if (give_up != ERROR_SUCCESS) {
      if (Port* port = PortAt(request->port_index)) {
        std::erase(port->queue, request);
      }
      FinishLocked(*request, give_up);
      break;
    }
    const Clock::time_point until = std::min(request->deadline, next_check);
    if (wake_fd < 0) {
      request->done_cv.wait_until(mu_, until);
      continue;
    }
    request->waiter_polling = true;
    ConnectionBell* bell = request->host_bell;
    if (bell != nullptr) {
      bell->kicked.store(false);
      // A host that sends its next request right after each reply has it
      // come about when the answer does: worth a nap before it, as for an
      // answer. A host that pauses has it come at a time of its own.
      bell->watch.set_naps(bell->gap.typical() <= platform::SpinWatch::kDefaultBudget);
    }
    mu_.unlock();
    // A host sending back to back has its next request in soon after the
    // reply: watch for it rather than sleep through its coming. A catch
    // needs no poll; a kick's eventfd is drained by the next one.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    const int timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    const ConnectionWait wait = WaitOnConnection(bell, request->host_fd, wake_fd, timeout_ms);
    mu_.lock();
    request->waiter_polling = false;
    // The host's socket readable before the end: it hung up, or sent out of
    // turn (then wait as without poll, rather than spin).
    if (wait.readable && request->state != PendingRequest::State::kDone) {
      if (hung_up()) {
        next_check = Clock::now();
      } else {
        request->done_cv.wait_until(mu_, until);
      }
    }
  }
  request->waiter_wake_fd = -1;
  return request->error;
}

void Driver::CheckProcesses() {
  MutexLock hooks_lock(hooks_mu_);
  std::vector<PortObject> released;
  const std::size_t cpus = UsableCpus();  // the daemon may have been moved
  {
    MutexLock lock(mu_);
    cpus_ = cpus;
    for (auto& port : ports_) {
      if (port->connected && !port->owner.Alive()) {
        DisconnectLocked(*port);
        released.push_back(port->object);
      }
    }
    std::erase_if(registrations_, [](const auto& entry) { return !entry.second.Alive(); });
  }
  if (hooks_.host_closed) {
    for (const PortObject& object : released) hooks_.host_closed(object);
  }
}

void Driver::Stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  for (auto& port : ports_) DisconnectLocked(*port);
  std::vector<std::shared_ptr<PendingRequest>> left = in_flight_;
  for (auto& request : left) FinishLocked(*request, ERROR_OPERATION_ABORTED);
}

}  // namespace tessera::vhbadrv
