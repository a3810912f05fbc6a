/*
 * Starts a program with fork and exec and sees to it that it is reaped exactly once. running(),
 * WaitExit() and Stop() share reaped_ and status_: whichever sees the end first records it, and
 * after that the pid is neither signalled nor waited for, since the system may reuse it. Stop()
 * can therefore be called again and gives the same code.
 */
#include "tools/tessera_bench/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace tessera::bench {

ChildProcess::ChildProcess(ChildOptions options) : grace_(options.grace) {
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> args;
  for (std::string& a : options.argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string output = options.output.string();
  const pid_t parent = getpid();
  sigset_t none;
  sigemptyset(&none);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl call would send no signal; the changed parent id reveals
    // that case.
    if (getppid() != parent) _exit(1);
    // Ignored signals stay ignored across exec, so the defaults are restored here.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every source is first moved above the standard descriptors, so that
    // placing one cannot clobber another.
    int in = options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) _exit(127);
    in = fcntl(in, F_DUPFD, 10);
    out = fcntl(out, F_DUPFD, 10);
    const int extra = options.extra_fd >= 0 ? fcntl(options.extra_fd, F_DUPFD, 10) : -1;
    if (in < 0 || out < 0 || (options.extra_fd >= 0 && extra < 0)) _exit(127);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    if (extra >= 0 && dup2(extra, 3) < 0) _exit(127);
    close(in);
    close(out);
    if (extra >= 0) close(extra);
    execv(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() { Stop(); }

// Also reaps: waitpid returns 0 while the child runs and its pid once it has ended.
bool ChildProcess::running() {
  if (reaped_) return false;
  const pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return r == 0;
}

bool ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return reaped_;
}

int ChildProcess::Stop() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    kill(pid_, SIGTERM);
    WaitExit(grace_);
  }
  if (!reaped_) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // SIGTERM (15) gives 143, SIGKILL (9) gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

std::filesystem::path ProgramDirectory() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace tessera::bench
