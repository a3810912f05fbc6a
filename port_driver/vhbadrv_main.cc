// vhbadrv: the remote device port driver of one machine, run as the service
// "vhbadrv". It serves in the foreground until SIGTERM or SIGINT; the service
// control manager starts it detached.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/version.h"
#include "platform/file_replace.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/win32_error.h"
#include "port_driver/server.h"

namespace {

constexpr const char* kUsage =
    "Usage: vhbadrv [--help] [--version]\n"
    "\n"
    "The remote device port driver: serves the control device, the port\n"
    "devices and the host side of every connected virtual SCSI adapter of the\n"
    "machine whose root TESSERA_MACHINE names. Started and stopped as the\n"
    "service \"vhbadrv\"; runs until SIGTERM or SIGINT.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n";

// Tells the service control manager that the daemon serves.
void ReportReady() {
  const char* fd_text = std::getenv("TESSERA_SERVICE_READY_FD");
  if (fd_text == nullptr) return;
  char* end = nullptr;
  long fd = std::strtol(fd_text, &end, 10);
  ::unsetenv("TESSERA_SERVICE_READY_FD");
  if (end == fd_text || *end != '\0' || fd < 0 || fd > 1 << 20) return;
  char ready = 'R';
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(fd), &ready, 1);
  ::close(static_cast<int>(fd));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", tessera::tools::VersionLine("vhbadrv").c_str());
      return 0;
    }
    std::fprintf(stderr, "vhbadrv: unknown %s '%s'\nTry 'vhbadrv --help'.\n",
                 arg.starts_with("-") ? "option" : "argument", argv[i]);
    return 2;
  }

  // Whatever the starter ignored, the stop signals end the daemon.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Room for every connection the server admits, and its own descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * tessera::vhbadrv::kMaxConnections);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // One daemon per machine: the lock lives as long as the process.
  const auto lock_path = tessera::platform::RunDir() / "vhbadrv.lock";
  int lock_fd = tessera::platform::OpenOwnFile(lock_path, O_RDWR | O_CREAT);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "vhbadrv: another vhbadrv serves this machine (%s)\n",
                 lock_fd < 0 ? std::strerror(errno) : "locked");
    return 1;
  }

  // The SCSI device map is the adapters' own, rebuilt at every boot; as the
  // driver of an adapter this daemon makes it when it is missing.
  {
    tessera::reg::RegKey device_map;
    tessera::reg::CreateKey(tessera::reg::RegKey::LocalMachine(), "HARDWARE\\DEVICEMAP\\Scsi",
                            &device_map, tessera::reg::KeyOptions::kVolatile);
  }

  tessera::vhbadrv::Server server;
  tessera::DWORD rc = server.Start();
  if (rc != tessera::ERROR_SUCCESS) {
    std::fprintf(stderr, "vhbadrv: cannot start: %s\n",
                 tessera::platform::DescribeWin32Error(rc).c_str());
    server.Stop();
    return 1;
  }
  ReportReady();

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  server.Stop();
  ::close(lock_fd);
  return 0;
}
