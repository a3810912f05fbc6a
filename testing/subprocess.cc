/*
 * Starts a child with fork and execv and follows it through waitpid. Both running() and Wait() can
 * collect the exit, and they record it in `reaped_`; from then on no signal is sent, since the
 * system may give the pid to another process.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tessera::testing {

Subprocess::Subprocess(std::vector<std::string> argv, std::string output_file) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // execv needs a null at the end. The array is built before the fork, so the child does not have
  // to allocate memory.
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (!output_file.empty()) {
      int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

bool Subprocess::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // This call consumes the exit status, so a later Wait() returns -1.
    reaped_ = true;
    return false;
  }
  return r == 0;
}

void Subprocess::Signal(int signal) {
  if (!reaped_) kill(pid_, signal);
}

void Subprocess::Kill() { Signal(SIGKILL); }

int Subprocess::Wait() {
  if (reaped_) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  reaped_ = true;
  return status;
}

int Subprocess::WaitExitCode() {
  int status = Wait();
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string BinPath(const std::string& name) {
#ifdef TESSERA_BIN_DIR
  return std::string(TESSERA_BIN_DIR) + "/" + name;
#else
  return name;
#endif
}

}  // namespace tessera::testing
