// The worker side of the virtual adapter, in a process of its own: the
// benchmark starts itself again as
//
//   tessera-bench --serve-port B:B:T:L,... --layout LAYOUT
//
// which fills CHGEMU's state with the layout's device table (library_layout.h)
// over those physical libraries, builds the adapter description, and connects the port
// "TESSERA_UID_0" through PORTLINK with the request entry as the workers'
// callback, as the emulation's start-up does. Every host request then
// crosses the driver daemon and a PORTLINK worker of that process.
//
// It talks to the benchmark over two pipes: commands on its standard input
// ("retrace": initialise the trace writers again from the registry), answers
// on descriptor 3 ("ready N" with the adapter's SCSI port number once it
// serves, "traced 0|1" after a retrace, "error TEXT" on failure). End of
// input disconnects the port, withdraws the registration and ends it.
#pragma once

#include <memory>
#include <string>

#include "tools/tessera_bench/bench_machine.h"
#include "tools/tessera_bench/child_process.h"

namespace tessera::bench {

// The --serve-port program; `physical` and `layout` are its arguments.
// Returns the exit code.
int ServePort(const std::string& physical, const std::string& layout);

// The benchmark's handle on a running port server.
class PortServer {
 public:
  // Starts the server and waits until it serves. Throws std::runtime_error
  // (with the server's output) when it does not come up.
  explicit PortServer(const BenchMachine& machine);
  // Ends the server as described above; SIGKILL if it does not end in time.
  ~PortServer();
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;

  // The SCSI port number of the virtual adapter ("\\.\ScsiN:").
  unsigned scsi_port() const { return scsi_port_; }
  // The server's process id: the tape engine of the machine.
  pid_t pid() const { return process_->pid(); }

  // Has the server initialise its trace writers again; returns whether
  // tracing is now on. Throws when the server does not answer.
  bool Retrace();

 private:
  std::string ReadLine();

  std::filesystem::path output_;
  int commands_ = -1;  // write end of the server's standard input
  int answers_ = -1;   // read end of its descriptor 3
  std::unique_ptr<ChildProcess> process_;
  unsigned scsi_port_ = 0;
};

}  // namespace tessera::bench
