/*
 * Publishes and reads the tape engine's run files, so that one process can tell whether an engine
 * serves and have it reload. The lock alone decides whether an engine serves; the pid file only
 * says whom to signal. A request notes the last published reload count, signals the engine, then
 * polls the reload file until the count has grown.
 */
#include "hosts/tapeengine/engine_presence.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "hosts/tapeengine/reload_request.h"
#include "platform/file_replace.h"
#include "platform/machine.h"

namespace tapeengine {
namespace {

std::filesystem::path PidPath() { return tessera::platform::RunDir() / "tapeengine.pid"; }
std::filesystem::path ReloadPath() { return tessera::platform::RunDir() / "tapeengine.reload"; }

void ReplaceFile(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  tessera::platform::ReplaceFileContents(path, text);
}

std::optional<pid_t> ServingPid() {
  std::ifstream in(PidPath());
  long pid = 0;
  // Zero and negative numbers are refused because kill() would take them as process groups rather
  // than one process.
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::filesystem::path EngineLockPath() { return tessera::platform::RunDir() / "tapeengine.lock"; }

bool TapeEngineServes() {
  const int fd = ::open(EngineLockPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is refused only while someone holds the exclusive one, so several processes
  // asking at once do not take each other for an engine.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops a shared lock taken here
  return held;
}

void PublishEnginePid(pid_t pid) { ReplaceFile(PidPath(), std::to_string(pid) + "\n"); }

void PublishReload(const ReloadReport& report) {
  std::string reason = report.reason;
  // LastReload reads the reason with one getline, so a line break inside it would cut the rest
  // off.
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  ReplaceFile(ReloadPath(), std::to_string(report.count) + " " + std::to_string(report.status) +
                                " " + std::to_string(report.duration_ms) + " " + reason + "\n");
}

std::optional<ReloadReport> LastReload() {
  std::ifstream in(ReloadPath());
  ReloadReport report;
  if (!(in >> report.count >> report.status >> report.duration_ms)) return std::nullopt;
  // Skips the blank after the duration; the reason itself may hold blanks, being the last field.
  std::getline(in >> std::ws, report.reason);
  return report;
}

bool RequestReload(int timeout_ms, ReloadReport* report, std::string* problem) {
  if (!TapeEngineServes()) {
    *problem = "no tape engine serves this machine";
    return false;
  }
  const std::optional<pid_t> pid = ServingPid();
  if (!pid) {
    *problem = "the serving tape engine has not published its process id";
    return false;
  }
  // Must be read before the signal goes out: a quick reload could otherwise be counted as an old
  // one and the wait would run to its end.
  const std::uint64_t before = LastReload() ? LastReload()->count : 0;
  // One who may not signal the engine (an administrator of a shared
  // machine, the engine being the service's user) asks through its FIFO.
  if (::kill(*pid, SIGHUP) != 0 && (errno != EPERM || !SendReloadRequest())) {
    *problem = errno == EACCES
                   ? "permission denied: only root, the tape engine's user and the members of "
                     "the machine root's group may have the tape engine reload"
                   : "the tape engine (pid " + std::to_string(*pid) +
                         ") could not be asked to reload: " + std::strerror(errno);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // With 4 noted before, a report counting 4 is the old one and 5 or more ends the wait,
    // whatever the reload's status.
    if (const std::optional<ReloadReport> now = LastReload(); now && now->count > before) {
      *report = *now;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *problem = "the tape engine (pid " + std::to_string(*pid) + ") did not report a reload within " +
             std::to_string(timeout_ms / 1000) + " s";
  return false;
}

}  // namespace tapeengine
