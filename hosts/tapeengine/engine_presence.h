// How other processes of the machine find the serving tape engine and ask it
// to present a new configuration.
//
// A serving tapeengine holds an exclusive flock on run/tapeengine.lock for
// its life (so a dead engine holds nothing) and publishes its pid in
// run/tapeengine.pid. Each reload it finishes is published in
// run/tapeengine.reload as one line "COUNT STATUS MILLISECONDS REASON": the
// number of reloads so far, the reload's result (0: the new configuration is
// served; 1: it has no virtual library; else why it could not be served,
// the previous one then still served), how long the reload took, and the
// result in words. Files are replaced whole (rename), so a reader sees the
// old or the new line.
//
// Keeps no state; safe on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tapeengine {

std::filesystem::path EngineLockPath();

// True while a tapeengine holds its lock on this machine.
bool TapeEngineServes();

struct ReloadReport {
  std::uint64_t count = 0;
  std::uint32_t status = 0;
  std::uint64_t duration_ms = 0;
  std::string reason;  // one line
};

// The engine's side.
void PublishEnginePid(pid_t pid);
void PublishReload(const ReloadReport& report);

// The last published reload, nothing before the first.
std::optional<ReloadReport> LastReload();

// Asks the serving engine for a reload (SIGHUP, or through its request FIFO
// when this process may not signal it) and waits up to
// `timeout_ms` for it to publish the reload. Fills *report and returns true
// when the reload was published; false with *problem telling why not (no
// engine serves, the signal could not be sent, no reload in time).
bool RequestReload(int timeout_ms, ReloadReport* report, std::string* problem);

}  // namespace tapeengine
