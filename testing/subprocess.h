// A child process for tests that cross processes: started with fork/exec,
// killed (SIGKILL) and reaped at destruction unless waited for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessera::testing {

class Subprocess {
 public:
  // argv[0] is the program's path. Standard output and error go to the
  // test's own unless `output_file` names a file to write them to.
  explicit Subprocess(std::vector<std::string> argv, std::string output_file = "");
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal`; Kill() is SIGKILL.
  void Signal(int signal);
  void Kill();
  // Waits for the exit and returns the status as waitpid gives it, -1 when
  // the child is gone already.
  int Wait();
  // Exit code, or 128 + signal number when killed by a signal.
  int WaitExitCode();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Path of a program built into build/bin.
std::string BinPath(const std::string& name);

}  // namespace tessera::testing
