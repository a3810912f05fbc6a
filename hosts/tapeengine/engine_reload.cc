/*
 * Turns each SIGHUP into one reload on the calling thread and returns on another signal of the
 * set. A reload runs in a fixed order: tell the service manager, reload the emulation, build the
 * report, run the callback, publish the report, and tell the service manager it is ready. Signals
 * are taken one at a time, so reloads never overlap.
 */
#include "hosts/tapeengine/engine_reload.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hosts/tapeengine/engine_presence.h"
#include "hosts/tapeengine/service_notify.h"

namespace tapeengine {
int ServeUntilStopped(ChgemuLibrary& chgemu, const sigset_t& signals,
                      std::string (*describe)(std::uint32_t), int (*served)(),
                      const std::function<void()>& after_reload) {
  // Goes on from the last published count, even one left by an earlier engine. Starting again at 0
  // after a published 7 would leave a requester waiting for more than 7 while this engine reports
  // 1.
  std::uint64_t reloads = LastReload() ? LastReload()->count : 0;
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number != SIGHUP) return signal_number;

    std::fprintf(stderr, "tapeengine: SIGHUP received, presenting the configuration anew\n");
    std::fflush(stderr);
    // The time stamp tells the service manager which reload READY=1 ends.
    timespec now{};
    // The service manager expects microseconds of the monotonic clock: 12 s and 345678 ns are sent
    // as 12000345.
    clock_gettime(CLOCK_MONOTONIC, &now);
    NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" +
                         std::to_string(static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                        static_cast<std::uint64_t>(now.tv_nsec) / 1000u));
    const auto begin = std::chrono::steady_clock::now();
    std::uint32_t code;
    if (chgemu.Reload != nullptr) {
      code = chgemu.Reload();
    } else {
      chgemu.Close();
      code = chgemu.Initialize();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    ReloadReport report;
    report.count = ++reloads;
    report.status = code;
    report.duration_ms = static_cast<std::uint64_t>(took.count());
    report.reason = code == 0 ? (chgemu.Reload != nullptr
                                     ? "the new configuration is served; the virtual changers it "
                                       "did not change answered throughout"
                                     : "the new configuration is served")
                              : describe(code);
    if (code == 0) {
      const std::vector<std::string> unserved = chgemu.Unserved();
      for (const std::string& text : unserved) std::fprintf(stderr, "tapeengine: %s\n", text.c_str());
      if (!unserved.empty()) {
        // Two unserved libraries add "; 2 configured virtual libraries cannot be served: " and the
        // first one's text; standard error has them all.
        report.reason += "; " + std::to_string(unserved.size()) +
                         " configured virtual librar" + (unserved.size() == 1 ? "y" : "ies") +
                         " cannot be served: " + unserved.front();
      }
    }
    const int changers = served();
    std::string status;
    // Code 1 also counts as a reload done, though its reason comes from describe; other nonzero
    // codes are refusals.
    if (code == 0 || code == 1) {
      std::fprintf(stderr, "tapeengine: reloaded in %llu ms: %s; serving %d virtual changer%s\n",
                   static_cast<unsigned long long>(report.duration_ms), report.reason.c_str(),
                   changers, changers == 1 ? "" : "s");
      status = "serving " + std::to_string(changers) + " virtual changer" +
               (changers == 1 ? "" : "s");
    } else {
      std::fprintf(stderr,
                   "tapeengine: reload refused: %s (code %u); the previous configuration is "
                   "still served (%d virtual changer%s); the next SIGHUP tries again\n",
                   report.reason.c_str(), code, changers, changers == 1 ? "" : "s");
      status = "reload refused: " + report.reason + "; serving the previous configuration";
    }
    std::fflush(stderr);
    if (after_reload) after_reload();
    // Published after the callback has returned, so whoever sees the new count knows that it has
    // run.
    PublishReload(report);
    // READY=1 goes out after a refused reload too, since it ends the RELOADING=1 state; STATUS
    // tells the two apart.
    NotifyServiceManager("READY=1\nSTATUS=" + status);
  }
}

}  // namespace tapeengine
