// The state of the remote device port driver: port objects, process
// registrations, port connections, and the host requests on their way to the
// workers and back. Sockets are the server's business; the driver only
// decides.
//
// Connections. A port is connected by IOCTL_NUMBDR_DEVICES_CONTROLLED and
// belongs to the process that sent it. It stays connected until
// IOCTL_DISCONNECT_WAITING_THREADS (from any process), until that process
// has died, or until the daemon stops. Connecting a port that a live process
// holds answers ERROR_DEVICE_IN_USE (2404), also to the holder itself: its
// earlier connection was never disconnected, and the caller's answer to 2404
// is to disconnect, register again and connect once more.
//
// Requests. A host request joins its port's queue; a waiting worker takes
// the oldest, answers it, and the host gets the answer. At most
// kMaxTakenPerTarget requests of one target (path and target id) are with
// workers at a time: a target's further requests wait in the queue, and
// the workers stay free for the other targets, so commands that wait at one
// virtual changer (a load waiting for the cleaning cartridge, the moves
// queued behind it) never hold up another's; below the bound, the changer's
// own other commands reach a worker beside the waiting one. Adapter queries
// have no target and no bound; they are answered at once. Every request ends
// exactly once: answered, or failed with
//   ERROR_SEM_TIMEOUT        not taken and answered within its time-out
//   ERROR_IO_DEVICE          its worker's connection closed, or the worker
//                            waited again, while holding it
//   ERROR_OPERATION_ABORTED  the port was disconnected before a worker took
//                            it, the port is not connected, or the daemon stops
// An answer that comes after the request has ended is dropped.
//
// Presenting a configuration anew. The connecting process may change the
// number of devices of its connected port (UpdateDevices) and let workers
// go (ReleaseWorkers) without disconnecting: the host side, the queue and
// the other workers are not touched, so hosts see no break.
//
// Thread safety: every method may be called from any thread; one WorkerSlot
// belongs to one connection thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/win32_types.h"
#include "port_driver/host_request.h"
#include "port_driver/mutex.h"
#include "port_driver/port_store.h"
#include "port_driver/remote_device_port.h"
#include "port_driver/unix_socket.h"

namespace tessera::vhbadrv {

struct ConnectionBell;  // wire.h
class FrameReader;     // wire.h

using Clock = std::chrono::steady_clock;

// Requests of one target that workers hold at a time: with that many
// workers per virtual changer, every target always finds a worker.
inline constexpr unsigned kMaxTakenPerTarget = rdp::kRequestsPerTarget;
// The target of a request without one (an adapter query).
inline constexpr int kNoTarget = -1;

// A host request inside the driver. The fields are the driver's, guarded by
// its lock; once `state` is kDone only the host's thread reads them.
struct PendingRequest {
  enum class State { kQueued, kTaken, kDone };
  BuiltRequest built;  // on an answer, built.record holds it
  unsigned port_index = 0;
  int target = kNoTarget;  // PathId * 256 + TargetId of a pass-through
  Clock::time_point deadline;
  State state = State::kQueued;
  DWORD error = ERROR_SUCCESS;
  // The host's connection and output capacity. With a connection, the
  // thread that takes the answer writes the host's reply itself (the host's
  // thread would only add a wake-up); the host's thread waits until it has.
  int host_fd = -1;
  ConnectionBell* host_bell = nullptr;  // the host connection's doorbell
  std::uint32_t out_capacity = 0;
  bool replied_by_worker = false;
  bool reply_written = false;
  bool reply_ok = false;
  std::condition_variable_any done_cv;  // its host waits here
  // With an eventfd, the host's thread waits in poll on host_fd and this
  // instead (see Await); `waiter_polling` tells that it does.
  int waiter_wake_fd = -1;
  bool waiter_polling = false;
};

// The request one worker connection holds between its wait and its results,
// and, while the connection waits, the hand-over of a request to it: the
// submitting host thread writes the wait's reply on `fd` itself, so the
// worker gets its request without first waking the connection's thread.
// That host thread may then read the worker's answer too (kHostReads): the
// connection's read side (`reader`, the bell's count of frames read and
// its watch for the next one) is then the host thread's until it gives it
// back, and the connection's thread does not touch it.
struct WorkerSlot {
  enum class Handover { kNone, kWriting, kHostReads, kDelivered, kFailed };
  unsigned port_index = 0;
  int fd = -1;
  FrameReader* reader = nullptr;  // the connection's
  std::shared_ptr<PendingRequest> held;
  bool idle = false;
  std::uint64_t generation = 0;  // the port's, when the slot began to wait
  Handover handover = Handover::kNone;
  std::condition_variable_any cv;
  // With an eventfd, the slot waits for a request in poll on this and for
  // a hang-up of `fd` instead of on `cv`: a hand-over then needs no
  // wake-up of the slot's thread, and a worker that hangs up is seen at
  // once. `polling` tells that it waits so.
  int wake_fd = -1;
  bool polling = false;
  // The connection's doorbell (null: none): its writers count on it, and
  // the slot's thread watches it for the worker's answer before it polls.
  ConnectionBell* bell = nullptr;
};

// Called by the driver, outside its lock and in the order of the state
// changes: the port device of a new port object, the host side of a port
// that got connected or disconnected. Each must tolerate a repeat.
struct DriverHooks {
  std::function<void(const PortObject&)> port_created;
  std::function<void(const PortObject&)> host_opened;
  std::function<void(const PortObject&)> host_closed;
};

class Driver {
 public:
  explicit Driver(DriverHooks hooks);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Reads the stored port objects (and calls port_created for each).
  DWORD Load();

  std::vector<PortObject> Ports() const;
  bool FindPortByUid(std::string_view uid, PortObject* port) const;
  bool FindPortByScsi(unsigned scsi_port, PortObject* port) const;

  // Control device.
  DWORD CreatePortObject(std::string_view uid, PortObject* created);
  void Register(const ProcessIdentity& process);
  void Unregister(const ProcessIdentity& process);
  std::size_t RegistrationCount() const;

  // Port device.
  DWORD Connect(unsigned port_index, std::uint32_t devices, const ProcessIdentity& process);
  void Disconnect(unsigned port_index);
  // For the port's own connecting process: its new number of devices
  // (ERROR_NOT_ENOUGH_QUOTA above MaxDevicesControlled()), and `count` of
  // its workers to end at their next wait (ERROR_CANCELLED to them).
  // ERROR_NOT_OWNER when the port is not connected by `process`.
  DWORD UpdateDevices(unsigned port_index, std::uint32_t devices, const ProcessIdentity& process);
  DWORD ReleaseWorkers(unsigned port_index, std::uint32_t count, const ProcessIdentity& process);
  // Blocks until a request is there (*request), the port is disconnected or
  // the daemon stops (ERROR_OPERATION_ABORTED), the worker is let go
  // (ERROR_CANCELLED), or `hung_up` says the worker has gone
  // (ERROR_BROKEN_PIPE). A request the slot still holds is failed
  // first. *delivered tells that a host thread has already written the
  // wait's reply on the slot's fd (*request is then the request it carried);
  // a hand-over whose write failed gives ERROR_BROKEN_PIPE.
  DWORD WaitForCommand(WorkerSlot* slot, const std::function<bool()>& hung_up,
                       std::shared_ptr<PendingRequest>* request, bool* delivered);
  // The answer to the slot's request; ERROR_INVALID_FUNCTION when it holds
  // none. `record` is a prefix of the answer record, from the header to at
  // most kDriverBufferSize bytes; the bytes it leaves out count as zero.
  // *reply_due is set when the caller is to write the host's reply, and then
  // call HostReplied.
  DWORD ResultsAvailable(WorkerSlot* slot, std::span<const std::uint8_t> record,
                         std::shared_ptr<PendingRequest>* reply_due);
  void HostReplied(const std::shared_ptr<PendingRequest>& request, bool ok);
  // The request could not be handed to the worker: back to the queue's head.
  void ReturnToQueue(WorkerSlot* slot);
  // The worker's connection closed.
  void WorkerGone(WorkerSlot* slot);

  // Host side. Queues the request for the port at `scsi_port`, or hands it
  // straight to a waiting worker: then *handed is its slot, and the caller
  // writes the wait's reply on slot->fd and calls Delivered.
  // `host_bell` (may be null) is the doorbell of the host's connection.
  DWORD Submit(unsigned scsi_port, BuiltRequest built, int host_fd, ConnectionBell* host_bell,
               std::uint32_t out_capacity, std::shared_ptr<PendingRequest>* request,
               WorkerSlot** handed);
  // The end of a hand-over; on a failed write the request goes back to the
  // queue and the worker's connection is closed. With `host_reads` (and
  // `ok`) the caller keeps the connection's read side to catch the answer:
  // it then calls AnswerCaught or HandBack. Returns whether the commands in
  // flight leave CPUs to spare for a thread that watches for an answer.
  bool Delivered(WorkerSlot* slot, bool ok, bool host_reads = false);
  // The host thread took the worker's answer (and gave it to
  // ResultsAvailable); the worker waits for its next command. The slot
  // waits again without its thread where it can, else its thread is woken.
  void AnswerCaught(WorkerSlot* slot);
  // The host thread did not take the worker's next frame: the slot's
  // thread reads it, as after any hand-over.
  void HandBack(WorkerSlot* slot);
  // Waits until the request has ended and returns its error. A host that
  // hangs up (`hung_up`) ends its request with ERROR_OPERATION_ABORTED. When
  // the worker's thread writes the reply, this waits until it has.
  //
  // With `wake_fd` (an eventfd of the host's connection) it waits in poll on
  // the host's socket instead of on a condition variable: a reply written
  // by the worker's thread then wakes nobody here, and the wait ends when
  // the host sends its next request (or hangs up), which the caller reads.
  DWORD Await(const std::shared_ptr<PendingRequest>& request, const std::function<bool()>& hung_up,
              int wake_fd = -1);

  // Disconnects the ports whose process has died and forgets the
  // registrations of dead processes.
  void CheckProcesses();

  // Fails everything in flight and refuses everything from now on.
  void Stop();

 private:
  struct Port {
    PortObject object;
    bool connected = false;
    ProcessIdentity owner;
    std::uint32_t devices = 0;
    // Workers to let go at their next wait.
    std::uint32_t release = 0;
    std::uint64_t generation = 0;
    std::deque<std::shared_ptr<PendingRequest>> queue;
    // The worker connections waiting for a request, longest waiting first.
    // A request goes to the one that waited least: its thread, its stack
    // and its record are still warm in a CPU's cache, and its CPU is the
    // least likely to have gone into a deep idle state.
    std::deque<WorkerSlot*> idle;
    // Requests held by workers, per target.
    std::map<int, unsigned> taken;
  };

  Port* PortAt(unsigned index) REQUIRES(mu_);
  // Ends a request (once) and wakes its host.
  void FinishLocked(PendingRequest& request, DWORD error) REQUIRES(mu_);
  // Returns whether the port was connected.
  bool DisconnectLocked(Port& port) REQUIRES(mu_);
  // Wakes a waiting worker to look at the queue.
  void WakeIdleLocked(Port& port) REQUIRES(mu_);
  void WakeSlotLocked(WorkerSlot* slot) REQUIRES(mu_);
  void LeaveIdleLocked(Port& port, WorkerSlot* slot) REQUIRES(mu_);
  // Back to the queue's head, or failed when the port cannot take it.
  void RequeueLocked(std::shared_ptr<PendingRequest> request) REQUIRES(mu_);
  // Whether the requests in flight, with `threads_per_command` threads
  // busy for each, leave a CPU to spare.
  bool CpusToSpareLocked(std::size_t threads_per_command) const REQUIRES(mu_);
  // Whether a worker may take `request` now (its target's bound).
  bool MayTakeLocked(Port& port, const PendingRequest& request) REQUIRES(mu_);
  // Whether the queue holds a request a worker may take now.
  bool AnyTakeableLocked(Port& port) REQUIRES(mu_);
  // The slot takes `request`, or gives back what it holds (counted per
  // target; giving back lets a waiting request of that target go).
  void HoldLocked(WorkerSlot* slot, std::shared_ptr<PendingRequest> request) REQUIRES(mu_);
  std::shared_ptr<PendingRequest> ReleaseLocked(WorkerSlot* slot) REQUIRES(mu_);

  const DriverHooks hooks_;
  // Held around a state change and its hook, so hooks run in order.
  Mutex hooks_mu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Port>> ports_ GUARDED_BY(mu_);
  unsigned next_index_ GUARDED_BY(mu_) = 0;
  std::map<pid_t, ProcessIdentity> registrations_ GUARDED_BY(mu_);
  // Every request that has not ended yet, queued or taken.
  std::vector<std::shared_ptr<PendingRequest>> in_flight_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // The CPUs the daemon may run on, looked at again by CheckProcesses.
  std::size_t cpus_ GUARDED_BY(mu_) = 1;
};

}  // namespace tessera::vhbadrv
