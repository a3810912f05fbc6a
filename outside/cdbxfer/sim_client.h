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

#include <string>

#include "outside/cdbxfer/absl.h"
#include "outside/cdbxfer/transport.h"
#include "outside/cdbxfer/unique_fd.h"

namespace tessera::cdbxfer {

class SimConnection {
 public:
  explicit SimConnection(std::string socket_path) : socket_(std::move(socket_path)) {}

  const std::string& socket() const { return socket_; }

  // True while the connection is open and the simulator has not hung up.
  bool Healthy();

  // Sends one command and waits for its answer, connecting first when
  // needed. A request that could not be written on an old connection is
  // sent once more on a new one; a command whose answer was lost is never
  // repeated, since it may have run. `known_healthy`: the caller has just
  // checked Healthy(), so the connection is not checked again.
  Outcome Execute(const Absl& absl, const Command& command, bool known_healthy = false);

 private:
  bool Connect(std::string* why);

  std::string socket_;
  UniqueFd fd_;
  pid_t owner_ = 0;  // the process that opened fd_; a forked child reconnects
};

// Connects a stream socket to `path`; an invalid fd with the reason on failure.
UniqueFd ConnectUnixSocket(const std::string& path, std::string* why);

}  // namespace tessera::cdbxfer
