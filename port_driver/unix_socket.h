// Unix socket helpers of the driver daemon: listening sockets open only to
// whom they serve, the credentials of a peer, and whether a peer has gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tessera::vhbadrv {

// Who may connect to a listening socket, by its file's mode: its owner only
// (0600); also the group of its folder (0660: a shared machine's
// administrators and service); or a group of hosts, given by id (0660 with
// that group, as a changer's /dev/sg node is), the folder's group then
// keeping its way in through an access control list entry (where the file
// system has none, the hosts' group alone).
struct SocketAccess {
  bool folder_group = false;
  std::optional<gid_t> host_group;
};

// Creates a listening stream socket at `path`, replacing a stale socket file
// there, opened as `access` says. Returns the descriptor (close-on-exec), or
// -1 with errno set. Paths longer than sun_path are bound through their
// folder.
int ListenUnix(const std::filesystem::path& path, const SocketAccess& access = {});

// Makes `dir` (and its parents), or takes the one there, with the modes
// platform::FolderModeIn gives in its parent: others let through when
// `hosts_pass`, so hosts reach the sockets opened to them.
void MakePrivateDir(const std::filesystem::path& dir, bool hosts_pass = false);

// The group of the hosts that may reach the virtual changers ("tape", which
// owns the changers' and drives' /dev/sg nodes): its id when it exists and
// this process may give files to it (root, or a member); nullopt otherwise.
std::optional<gid_t> HostGroup();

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
  std::vector<gid_t> groups;  // its own and its supplementary groups

  bool InGroup(gid_t gid) const;
};

// The credentials of the process at the other end of a connected socket;
// false when they cannot be read.
bool GetPeer(int fd, Peer* peer);

// True when the peer has closed its end (or the socket failed).
bool PeerHungUp(int fd);

// Waits until `fd` is readable or `timeout` passes; false on time-out.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

}  // namespace tessera::vhbadrv
