// The raw library's backend for a simulated library: one connection to the
// simulator's socket, over which commands go as pass-through requests.
//
// The simulator keeps sense per initiator (this process), so the connection
// asks for no autosense; the sense of a failed command is fetched with
// REQUEST SENSE, as a host without autosense would.
//
// Not thread-safe: the owner (one device of the raw library) serialises
// calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "raw_scsi/absl.h"
#include "raw_scsi/transport.h"
#include "raw_scsi/unique_fd.h"

namespace tessera::cdbxfer {

class SimConnection {
 public:
  explicit SimConnection(std::string socket_path) : socket_(std::move(socket_path)) {}

  const std::string& socket() const { return socket_; }

  // True while a connection of this process is open (it may still turn out
  // that the simulator has closed its end).
  bool Connected() const;

  // Sends one command and waits for its answer, connecting first when
  // needed. A request that could not be written on an old connection is
  // sent once more on a new one; a command whose answer was lost is never
  // repeated, since it may have run.
  Outcome Execute(const Absl& absl, const Command& command);
  // The same on the open connection only: nothing when there is none or the
  // request could not be written (then nothing reached the simulator and the
  // connection is closed), so the caller may look for the library anew.
  std::optional<Outcome> ExecuteOnOpen(const Absl& absl, const Command& command);

 private:
  bool Connect(std::string* why);

  std::string socket_;
  UniqueFd fd_;
  pid_t owner_ = 0;  // the process that opened fd_; a forked child reconnects
};

// Connects a stream socket to `path`; an invalid fd with the reason on failure.
UniqueFd ConnectUnixSocket(const std::string& path, std::string* why);

}  // namespace tessera::cdbxfer
