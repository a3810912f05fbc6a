// Requests and their replies on a virtual adapter's host side
// (run/scsi/ScsiN), in the device I/O control wire format, on connections
// kept from one request to the next.
//
// A HostConnections belongs to one open file description of the bridge, as
// an sg descriptor's state belongs to its open file: its connections live
// until the description is closed. A request takes an idle connection (or
// makes one), sends, reads its reply and gives the connection back; so one
// thread's commands reuse one connection, and threads sending at once on one
// descriptor each have their own, as each has its own command in sg.
//
// A kept connection may have gone stale (the driver daemon restarted): a
// request that could not be sent on a reused connection goes once on a new
// one; a request that was sent is never sent again, whatever follows (a
// move must not happen twice). A connection whose reply did not come whole
// in time is closed, since a late reply would be read as the next one's.
//
// Doorbell: the host side sends a page with a connection's first reply. The
// bridge then works with it as the host library does: it counts its
// requests on it, so that the driver's thread sees the next one coming
// without a wake-up; it watches the host side's count for the reply for as
// long as replies have lately taken (SpinWatch) before it sleeps in poll;
// and frames that fit go through the page's mail slots instead of the
// socket, with a wake-up frame on the socket only for a peer asleep in poll.
//
// Fork: the connections are this process's. In a child, AfterFork() (from
// the bridge's fork handler, with no other thread running) lets go of the
// copies it inherited without a word on them, and the child's first request
// connects anew; the parent's connections are untouched.
//
// Thread safety: any number of Exchange calls at once. Does not call read,
// write or any other function the bridge interposes, except close on its own
// sockets (which the bridge passes straight on).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/doorbell.h"

namespace tessera::sg_bridge {

struct HostReply {
  std::uint32_t result = 0;  // the host side's Win32 result
  std::vector<std::uint8_t> output;
};

// A connection's page, once the host side sent one, and its counts. Used
// by the one thread that holds the connection.
struct HostBell {
  HostBell() = default;
  ~HostBell();
  HostBell(const HostBell&) = delete;
  HostBell& operator=(const HostBell&) = delete;
  // Whether the page has the mail slots (then frames that fit go there).
  bool mail() const { return counts != nullptr && length >= platform::kDoorbellBytes; }
  platform::MailSlot* client_mail() const;
  platform::MailSlot* server_mail() const;
  platform::DoorbellCounts* counts = nullptr;
  std::size_t length = 0;      // mapped bytes
  std::uint32_t sent = 0;      // requests sent on the connection
  std::uint32_t received = 0;  // replies read
  // A wait raised its flag and then found the reply posted: the host side
  // may have seen the flag and sent a wake-up frame after all.
  bool wake_may_follow = false;
  platform::SpinWatch watch{platform::SpinWatch::BudgetFromEnvironment()};
};

class HostConnections {
 public:
  HostConnections() = default;
  ~HostConnections();
  HostConnections(const HostConnections&) = delete;
  HostConnections& operator=(const HostConnections&) = delete;

  // Sends `code` with `input` to the host side at `socket_path` and waits
  // at most `timeout_ms` for the reply. 0 when the host side answered
  // (*reply filled, its result may be an error), else why there is no
  // answer (*reply untouched):
  //   ERROR_FILE_NOT_FOUND  no host side at `socket_path` (none, or refused)
  //   ERROR_ACCESS_DENIED   the socket is not open to this user
  //   ERROR_BROKEN_PIPE     the connection broke before the reply was whole
  //   ERROR_SEM_TIMEOUT     no reply within timeout_ms
  //   ERROR_INVALID_DATA    the reply does not follow the format
  std::uint32_t Exchange(const std::string& socket_path, std::uint32_t code,
                         std::span<const std::uint8_t> input, std::uint32_t output_capacity,
                         std::int64_t timeout_ms, HostReply* reply);

  // Connections made so far and connections idle now (for tests).
  unsigned connects() const;
  std::size_t idle() const;

  // For the bridge's fork handlers: Lock before fork, Unlock after it in the
  // parent; AfterFork in the child instead of Unlock.
  void Lock();
  void Unlock();
  void AfterFork();

 private:
  struct Idle {
    int fd;
    std::string path;
  };
  // Idle connections kept beyond this many are closed: enough for the
  // threads of one program that send on one descriptor at once.
  static constexpr std::size_t kMaxIdle = 4;

  using Bell = HostBell;

  int Take(const std::string& path, bool* reused);
  void Give(int fd, const std::string& path);
  void Forget(int fd);
  // The connection's bell; the caller holds the connection.
  Bell* BellOf(int fd);

  mutable std::mutex mu_;
  std::map<int, std::unique_ptr<Bell>> bells_;  // by connection; guarded by mu_
  std::vector<Idle> idle_;  // guarded by mu_
  std::vector<int> open_;   // every connection of this process, idle or busy; guarded by mu_
  unsigned connects_ = 0;   // guarded by mu_
};

}  // namespace tessera::sg_bridge
