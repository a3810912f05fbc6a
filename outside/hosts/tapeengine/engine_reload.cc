/*
 * Runs the engine's main loop on signals taken synchronously with sigwait, so a reload is ordinary
 * code and not bound by the limits of a signal handler. The report is published last, after
 * Initialize has returned, because its new count is what ends the wait in RequestReload. A failed
 * Initialize is reported the same way, and the loop goes on.
 */
#include "outside/hosts/tapeengine/engine_reload.h"

#include <chrono>
#include <cstdio>

#include "outside/hosts/tapeengine/engine_presence.h"

namespace tapeengine {

int ServeUntilStopped(ChgemuLibrary& chgemu, const sigset_t& signals,
                      const char* (*describe)(std::uint32_t)) {
  // Counting goes on from the published report, so a restarted engine never falls back: after a 7
  // in the file, its first reload publishes 8.
  std::uint64_t reloads = LastReload() ? LastReload()->count : 0;
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number != SIGHUP) return signal_number;

    std::printf("tapeengine: SIGHUP received, presenting the configuration anew\n");
    std::fflush(stdout);
    const auto begin = std::chrono::steady_clock::now();
    chgemu.Close();
    const std::uint32_t code = chgemu.Initialize();
    const auto interruption = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    ReloadReport report;
    report.count = ++reloads;
    report.status = code;
    report.interruption_ms = static_cast<std::uint64_t>(interruption.count());
    std::printf(
        "tapeengine: reloaded: CHGEMUInitialize returned %u: %s; the virtual changers did not "
        "answer for %llu ms\n",
        code, describe(code), static_cast<unsigned long long>(report.interruption_ms));
    std::fflush(stdout);
    PublishReload(report);
  }
}

}  // namespace tapeengine
