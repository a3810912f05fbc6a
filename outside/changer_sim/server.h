// The simulator's socket: pass-through requests in the frame format of
// wire.h, one thread per connection, each connection one initiator (the
// connecting process, from SO_PEERCRED).
//
// A frame that is too large or malformed, or carries another control code,
// gets an error reply (87 ERROR_INVALID_PARAMETER; 122
// ERROR_INSUFFICIENT_BUFFER when the output capacity cannot hold the reply)
// and its connection is closed; a connection that ends inside a frame is
// closed. Other connections are not affected. At most kMaxConnections are
// served at once; more are closed at once.
//
// Thread safety: Shutdown may be called from any thread; Listen and Serve
// from one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "outside/changer_sim/changer.h"
#include "outside/changer_sim/command_log.h"
#include "outside/changer_sim/latency_model.h"
#include "platform/thread_annotations.h"
#include "raw_scsi/unique_fd.h"

namespace tessera::changer_sim {

class Server {
 public:
  static constexpr std::size_t kMaxConnections = 256;

  // `queue`, when given, paces every command (see latency_model.h); it
  // outlives the server.
  Server(Changer& changer, CommandLog& log, LibraryQueue* queue = nullptr)
      : changer_(changer), log_(log), queue_(queue) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds and listens at `socket` (mode 0600), replacing a file left there
  // by an earlier run; false with *error.
  bool Listen(const std::filesystem::path& socket, std::string* error);
  // Serves until Shutdown; returns when every connection has ended.
  void Serve();
  void Shutdown();

 private:
  struct Connection {
    cdbxfer::UniqueFd fd;
    pid_t initiator = 0;
    std::thread thread;
    bool done = false;
  };

  void Handle(Connection* connection);
  // Answers one request; false when the connection is to be closed.
  bool Answer(int fd, pid_t initiator);
  void Reap(bool all);

  Changer& changer_;
  CommandLog& log_;
  LibraryQueue* const queue_;
  cdbxfer::UniqueFd listen_fd_;
  cdbxfer::UniqueFd wake_fd_;  // eventfd that ends Serve
  std::mutex mu_;
  std::list<Connection> connections_ GUARDED_BY(mu_);
};

}  // namespace tessera::changer_sim
