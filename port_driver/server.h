// The sockets of the driver daemon: the control device, one port device per
// port object, and the host side run/scsi/ScsiN of every connected port. One
// thread accepts on each listening socket and one thread serves each
// connection, so a blocked request blocks only its own connection. To spare
// wake-ups, a host request that finds a worker waiting has its host's thread
// write the worker's reply and, when the answer comes soon as mail, read it
// and write the host's reply too; otherwise the worker's thread writes the
// host's reply. The driver makes sure that only one thread writes on a
// socket at a time, and only one reads a worker's.
//
// A new connection costs no thread until it has sent a whole request: the
// accept thread of its listener reads it with poll, taking memory as bytes
// arrive, and closes a connection that sends nothing for kIdleCloseMs
// (scaled, at least kMinIdleCloseMs) before its first request is complete
// or in the middle of any later one. Only then does the connection get its
// serving thread. A connection that has completed a request may stay idle
// between requests (a host keeps its adapter handle open).
//
// Connections are bounded: at most kMaxConnectionsPerProcess per peer
// process (SO_PEERCRED) and kMaxConnections in all. One beyond either bound
// gets ERROR_REQ_NOT_ACCEP (71) as the reply to its first request and is
// closed; the refusals are logged (at most once a second).
//
// Every connection is checked on accept: a peer whose user is neither the
// machine's owner (the owner of the machine root), the daemon's own user nor
// root gets ERROR_ACCESS_DENIED to its first request and is closed.
//
// A malformed frame (oversized, stopping in the middle, or a buffer of the
// wrong size) is answered with ERROR_INVALID_PARAMETER, a code the device
// does not take with ERROR_INVALID_FUNCTION; then the connection is closed.
//
// The daemon stops itself (SIGTERM to its own process) when the machine's
// run folder disappears, as when a test's machine root is removed.
//
// Thread safety: Start and Stop from one thread; Stop ends every thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "port_driver/driver.h"
#include "port_driver/mutex.h"
#include "port_driver/wire.h"

namespace tessera::vhbadrv {

inline constexpr unsigned kMaxConnectionsPerProcess = 128;
inline constexpr unsigned kMaxConnections = 1024;
inline constexpr DWORD kIdleCloseMs = 5000;
inline constexpr DWORD kMinIdleCloseMs = 1000;
// "No more connections can be made at this time."
inline constexpr DWORD ERROR_REQ_NOT_ACCEP = 71;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the port objects and opens every socket. On failure the Win32
  // error; what was opened is closed again by Stop or the destructor.
  DWORD Start();
  void Stop();

 private:
  enum class Kind { kControl, kPort, kHost };
  struct Listener {
    std::filesystem::path path;
    int fd = -1;
    int wake_fd = -1;  // an eventfd that ends the accept loop
    Kind kind = Kind::kControl;
    unsigned number = 0;  // port index or SCSI port number
    std::thread thread;
  };
  struct Connection {
    int fd = -1;
    Kind kind = Kind::kControl;
    unsigned number = 0;
    Peer peer;
    RequestFrame first;   // its first request, read by the accept thread
    FrameReader reader;   // with what came after it, if anything
    int wake_fd = -1;     // a host connection's eventfd (see Driver::Await)
    ConnectionBell bell;  // host and port connections
    // A host connection's last request, ended, kept until the next one is
    // with its worker, so that its teardown is not in that one's way; and
    // the record it leaves for the next request to be built in.
    std::shared_ptr<PendingRequest> finished;
    std::unique_ptr<DriverBuffer> spare_record;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  // What a request leads to.
  struct Outcome {
    Outcome() = default;
    Outcome(DWORD r, std::vector<std::uint8_t> o, bool c)
        : result(r), output(std::move(o)), close(c) {}
    DWORD result = ERROR_SUCCESS;
    std::vector<std::uint8_t> output;
    bool close = false;
    // The reply was written by another thread already.
    bool replied = false;
    // Instead of `output`: bytes of a request record, sent without a copy;
    // `keep` holds the record.
    std::span<const std::uint8_t> record;
    std::shared_ptr<PendingRequest> keep;
  };

  // Ends the connection's last request: its record becomes the spare.
  static void RetireFinished(Connection& connection);
  void OpenListener(const std::string& key, const std::filesystem::path& path, Kind kind,
                    unsigned number);
  void CloseListener(const std::string& key);
  // A connection that has not completed its first request.
  struct Pending {
    int fd = -1;
    Peer peer;
    FrameReader reader;
    RequestFrame frame;
    std::chrono::steady_clock::time_point deadline;
  };

  void AcceptLoop(Listener* listener);
  // Accepts what the listener has; refuses beyond the bounds.
  void AcceptNew(Listener* listener, std::vector<std::unique_ptr<Pending>>* pending);
  // A connection's first request is in (`status` says how it came): it gets
  // its serving thread.
  void StartServing(Listener* listener, std::unique_ptr<Pending> pending, ReadStatus status);
  // Counts a new connection of `pid`; false beyond a bound.
  bool Admit(pid_t pid);
  void Release(pid_t pid);
  void Serve(Connection* connection, ReadStatus first_status);
  Outcome Dispatch(Connection& connection, WorkerSlot* slot, RequestFrame& frame);
  Outcome Control(Connection& connection, RequestFrame& frame);
  Outcome PortDevice(Connection& connection, WorkerSlot* slot, RequestFrame& frame);
  Outcome Host(Connection& connection, RequestFrame& frame);
  // The worker's wait for its next request.
  Outcome AwaitCommand(Connection& connection, WorkerSlot* slot);
  // The worker's answer to the request it holds; the host's reply is
  // written here.
  DWORD DeliverResults(WorkerSlot* slot, std::span<const std::uint8_t> record);
  // Writes the reply of an answered request on its host's connection.
  void ReplyToHost(const std::shared_ptr<PendingRequest>& request);
  // On a host's thread, after it handed its request to `slot` keeping the
  // connection's read side: waits for the worker's answer while one is
  // likely soon (watching only with `spare_cpus`), takes it when it comes
  // as mail and gives it to ResultsAvailable
  // (the host's reply then goes out from here, and the worker's connection
  // thread sleeps through the whole command); anything else goes back to
  // the slot's thread.
  void CatchAnswer(WorkerSlot* slot, bool spare_cpus);
  // Root, this daemon's user and the machine root's owner; in a shared
  // machine the members of its group; on a host socket the hosts' group.
  bool Allowed(const Peer& peer, Kind kind) const;
  void JanitorLoop();

  Driver driver_;
  uid_t owner_uid_ = 0;
  std::optional<gid_t> machine_group_;  // the root's group, when it may write
  std::optional<gid_t> host_group_;
  // How long a connection's thread watches its doorbell (read at Start).
  std::chrono::microseconds watch_budget_ = platform::SpinWatch::kDefaultBudget;
  std::filesystem::path devices_dir_;
  std::filesystem::path scsi_dir_;

  Mutex listeners_mu_;
  std::map<std::string, std::unique_ptr<Listener>> listeners_ GUARDED_BY(listeners_mu_);
  bool listeners_closed_ GUARDED_BY(listeners_mu_) = false;

  Mutex connections_mu_;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(connections_mu_);
  // Open connections (waiting for their first request or served), in all
  // and per peer process.
  unsigned open_connections_ GUARDED_BY(connections_mu_) = 0;
  std::map<pid_t, unsigned> open_per_process_ GUARDED_BY(connections_mu_);
  std::uint64_t refused_ GUARDED_BY(connections_mu_) = 0;
  std::chrono::steady_clock::time_point last_refusal_log_ GUARDED_BY(connections_mu_);

  Mutex janitor_mu_;
  std::condition_variable_any janitor_cv_;
  bool janitor_stop_ GUARDED_BY(janitor_mu_) = false;
  std::thread janitor_;
  bool stopped_ = false;
};

}  // namespace tessera::vhbadrv
