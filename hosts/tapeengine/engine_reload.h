// The serving loop of tapeengine: waits for its signals and, on SIGHUP,
// presents the configuration as the registry now holds it.
//
// A reload is CHGEMUReload: the emulation serves the new configuration in
// place of the old, and what did not change (a virtual changer whose
// definition is the same) goes on answering throughout. An emulation
// without CHGEMUReload is reloaded by CHGEMUClose and CHGEMUInitialize, with
// every changer silent in between. A reload that cannot serve the new
// configuration leaves the old one served; it says why on standard error
// and to the service manager (STATUS=), and the next SIGHUP tries again.
// Each reload's result, duration and reason are published
// (engine_presence.h) for whoever asked for it.
//
// Runs on the engine's main thread, with `signals` blocked in every thread.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>

#include "hosts/tapeengine/chgemu_loader.h"

namespace tapeengine {

// Serves until SIGINT or SIGTERM arrives (one of `signals`) and returns that
// signal's number; reloads at every SIGHUP. `describe` gives the words of a
// start-up or reload result; `served` how many virtual changers are served
// (after a reload, for the service manager's status).
// `after_reload` runs after each reload (the device nodes' refresh).
int ServeUntilStopped(ChgemuLibrary& chgemu, const sigset_t& signals,
                      std::string (*describe)(std::uint32_t), int (*served)(),
                      const std::function<void()>& after_reload);

}  // namespace tapeengine
