#include "outside/vhbadrv/driver.h"

#include <cstring>
#include <utility>

#include "outside/vhbadrv/remote_device_port.h"
#include "platform/clock.h"

namespace tessera::vhbadrv {
namespace {

// How often blocked calls look whether their peer is still there.
constexpr auto kPeerCheckInterval = std::chrono::milliseconds(200);

Clock::time_point DeadlineAfter(std::uint32_t seconds) {
  std::chrono::duration<double> span(static_cast<double>(seconds) * platform::TimeScale());
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace

Driver::Driver(DriverHooks hooks) : hooks_(std::move(hooks)) {}

// A failed read returns before anything changes. Clearing ports_ destroys the Port objects, while
// WaitForCommand keeps a Port pointer across its waits, so no worker may be waiting when this
// runs.
DWORD Driver::Load() {
  std::vector<PortObject> stored;
  unsigned count = 0;
  DWORD rc = LoadPortObjects(&stored, &count);
  if (rc != ERROR_SUCCESS) return rc;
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
  // hooks_mu_ is still held here and mu_ is not: a hook may call methods that take only mu_, such
  // as Ports, but not Connect or Disconnect, which lock hooks_mu_ themselves.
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

// Copies the object out under the lock, so the caller keeps no pointer into ports_. When nothing
// matches, *found stays as it was.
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

// Looks for the object's own index, not a position in ports_. The pointer outlives growth of
// ports_, which moves the unique_ptrs and not the Ports; only Load destroys them.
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
      // The same pass that rules out a duplicate uid collects the objects in use, from which the
      // free SCSI port is chosen.
      if (port->object.uid == uid) return ERROR_ALREADY_EXISTS;
      objects.push_back(port->object);
    }
    PortObject object;
    object.index = next_index_;
    object.uid = std::string(uid);
    DWORD rc = NextFreeScsiPort(objects, &object.scsi_port);
    if (rc != ERROR_SUCCESS) return rc;
    // Stored before memory changes, so a failed store leaves ports_ and next_index_ untouched and
    // the same index is tried next time. The first object gets index 0 and is stored with a count
    // of 1.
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
  // A process that comes back under a known pid replaces the older entry.
  registrations_[process.pid] = process;
}

void Driver::Unregister(const ProcessIdentity& process) {
  MutexLock lock(mu_);
  auto it = registrations_.find(process.pid);
  // The pid finds the entry, but the whole identity must match: a late call for an ended process
  // must not remove a newer one that got the same pid.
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
  host_cv_.notify_all();
}

bool Driver::DisconnectLocked(Port& port) {
  bool was_connected = port.connected;
  port.connected = false;
  port.owner = ProcessIdentity{};
  ++port.generation;
  for (auto& request : port.queue) FinishLocked(*request, ERROR_OPERATION_ABORTED);
  port.queue.clear();
  port.work_cv.notify_all();
  return was_connected;
}

DWORD Driver::Connect(unsigned port_index, std::uint32_t devices, const ProcessIdentity& process) {
  MutexLock hooks_lock(hooks_mu_);
  PortObject object;
  {
    MutexLock lock(mu_);
    if (stopping_) return ERROR_OPERATION_ABORTED;
    Port* port = PortAt(port_index);
    if (port == nullptr) return ERROR_FILE_NOT_FOUND;
    if (port->connected && port->owner.Alive()) return ERROR_DEVICE_IN_USE;
    // Ends what the dead owner left queued. The port's next hook is host_opened with no
    // host_closed before it, one reason why hooks must tolerate a repeat.
    if (port->connected) DisconnectLocked(*port);  // its process died
    port->connected = true;
    port->owner = process;
    port->devices = devices;
    ++port->generation;
    object = port->object;
  }
  if (hooks_.host_opened) hooks_.host_opened(object);
  return ERROR_SUCCESS;
}

void Driver::Disconnect(unsigned port_index) {
  MutexLock hooks_lock(hooks_mu_);
  PortObject object;
  {
    MutexLock lock(mu_);
    Port* port = PortAt(port_index);
    if (port == nullptr) return;
    // Runs for a port that is not connected too, and host_closed is then called all the same.
    DisconnectLocked(*port);
    object = port->object;
  }
  if (hooks_.host_closed) hooks_.host_closed(object);
}

DWORD Driver::WaitForCommand(WorkerSlot* slot, const std::function<bool()>& hung_up,
                             std::shared_ptr<PendingRequest>* request) {
  MutexLock lock(mu_);
  if (slot->held) {
    FinishLocked(*slot->held, ERROR_IO_DEVICE);
    slot->held.reset();
  }
  Port* port = PortAt(slot->port_index);
  if (port == nullptr || stopping_ || !port->connected) return ERROR_OPERATION_ABORTED;
  const std::uint64_t generation = port->generation;
  for (;;) {
    if (stopping_ || !port->connected || port->generation != generation) {
      return ERROR_OPERATION_ABORTED;
    }
    while (!port->queue.empty()) {
      std::shared_ptr<PendingRequest> next = std::move(port->queue.front());
      port->queue.pop_front();
      if (next->state != PendingRequest::State::kQueued) continue;
      next->state = PendingRequest::State::kTaken;
      slot->held = next;
      *request = std::move(next);
      return ERROR_SUCCESS;
    }
    port->work_cv.wait_for(mu_, kPeerCheckInterval);
    if (hung_up()) return ERROR_BROKEN_PIPE;
  }
}

DWORD Driver::ResultsAvailable(WorkerSlot* slot, std::span<const std::uint8_t> record) {
  MutexLock lock(mu_);
  if (!slot->held) return ERROR_INVALID_FUNCTION;
  std::shared_ptr<PendingRequest> request = std::move(slot->held);
  slot->held.reset();
  if (request->state == PendingRequest::State::kTaken && record.size() == kDriverBufferSize) {
    std::memcpy(request->built.record.get(), record.data(), kDriverBufferSize);
    FinishLocked(*request, ERROR_SUCCESS);
  }
  return ERROR_SUCCESS;
}

void Driver::ReturnToQueue(WorkerSlot* slot) {
  MutexLock lock(mu_);
  if (!slot->held) return;
  std::shared_ptr<PendingRequest> request = std::move(slot->held);
  slot->held.reset();
  if (request->state != PendingRequest::State::kTaken) return;
  Port* port = PortAt(request->port_index);
  if (port == nullptr || !port->connected || stopping_) {
    FinishLocked(*request, ERROR_OPERATION_ABORTED);
    return;
  }
  request->state = PendingRequest::State::kQueued;
  port->queue.push_front(std::move(request));
  port->work_cv.notify_one();
}

void Driver::WorkerGone(WorkerSlot* slot) {
  MutexLock lock(mu_);
  if (!slot->held) return;
  FinishLocked(*slot->held, ERROR_IO_DEVICE);
  slot->held.reset();
}

DWORD Driver::Submit(unsigned scsi_port, BuiltRequest built,
                     std::shared_ptr<PendingRequest>* request) {
  MutexLock lock(mu_);
  if (stopping_) return ERROR_OPERATION_ABORTED;
  Port* port = nullptr;
  for (auto& candidate : ports_) {
    if (candidate->object.scsi_port == scsi_port) port = candidate.get();
  }
  if (port == nullptr || !port->connected) return ERROR_OPERATION_ABORTED;
  auto pending = std::make_shared<PendingRequest>();
  pending->deadline = DeadlineAfter(built.timeout_seconds);
  pending->built = std::move(built);
  pending->port_index = port->object.index;
  port->queue.push_back(pending);
  in_flight_.push_back(pending);
  port->work_cv.notify_one();
  *request = std::move(pending);
  return ERROR_SUCCESS;
}

DWORD Driver::Await(const std::shared_ptr<PendingRequest>& request,
                    const std::function<bool()>& hung_up) {
  MutexLock lock(mu_);
  while (request->state != PendingRequest::State::kDone) {
    Clock::time_point now = Clock::now();
    DWORD give_up = ERROR_SUCCESS;
    if (now >= request->deadline) {
      give_up = ERROR_SEM_TIMEOUT;
    } else if (hung_up()) {
      give_up = ERROR_OPERATION_ABORTED;
    }
    if (give_up != ERROR_SUCCESS) {
      if (Port* port = PortAt(request->port_index)) {
        std::erase(port->queue, request);
      }
      FinishLocked(*request, give_up);
      break;
    }
    host_cv_.wait_until(mu_, std::min(request->deadline, now + kPeerCheckInterval));
  }
  return request->error;
}

void Driver::CheckProcesses() {
  MutexLock hooks_lock(hooks_mu_);
  std::vector<PortObject> released;
  {
    MutexLock lock(mu_);
    for (auto& port : ports_) {
      if (port->connected && !port->owner.Alive()) {
        DisconnectLocked(*port);
        // Collected under mu_ so that the hooks can run after it is released.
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
  host_cv_.notify_all();
}

}  // namespace tessera::vhbadrv
