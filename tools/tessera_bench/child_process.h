// A program the benchmark runs beside itself: a simulated library or the
// benchmark's own port server.
//
// The child gets its own process group (a Ctrl-C at the terminal reaches
// only the benchmark, which then stops its children in order), an empty
// signal mask, and SIGTERM when the benchmark dies. Destruction sends
// SIGTERM, waits up to `grace`, then SIGKILL, and reaps the child.
//
// Not thread-safe; the thread that started the child owns it (the parent's
// death signal follows that thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessera::bench {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::filesystem::path output;   // standard output and error are appended here
  int stdin_fd = -1;              // becomes the child's standard input (else /dev/null)
  int extra_fd = -1;              // passed on as descriptor 3
  std::chrono::milliseconds grace{10000};
};

class ChildProcess {
 public:
  // Starts the program; throws std::runtime_error when fork fails. A program
  // that cannot be executed exits with 127.
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `timeout` for the child to end by itself; true when it has.
  bool WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after the grace time, unless it has ended
  // already; returns the exit code (128 + signal when killed).
  int Stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::chrono::milliseconds grace_;
};

// The directory of the running program, where its sibling programs live.
std::filesystem::path ProgramDirectory();

}  // namespace tessera::bench
