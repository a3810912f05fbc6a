// Unix socket helpers of the driver daemon: listening sockets open only to
// their owner, the credentials of a peer, and whether a peer has gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tessera::vhbadrv {

// Creates a listening stream socket at `path`, replacing a stale socket file
// there, with mode 0600. Returns the descriptor (close-on-exec), or -1 with
// errno set. Paths longer than sun_path are bound through their folder.
int ListenUnix(const std::filesystem::path& path);

// Makes `dir` (and its parents) and gives it mode 0700.
void MakePrivateDir(const std::filesystem::path& dir);

// A process, identified by pid and start time so that a reused pid is a
// different process.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start = 0;

  bool Alive() const;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct Peer {
  ProcessIdentity process;
  uid_t uid = 0;
};

// The credentials of the process at the other end of a connected socket;
// false when they cannot be read.
bool GetPeer(int fd, Peer* peer);

// True when the peer has closed its end (or the socket failed).
bool PeerHungUp(int fd);

// Waits until `fd` is readable or `timeout` passes; false on time-out.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

}  // namespace tessera::vhbadrv
