// The serving loop of tapeengine: waits for its signals and, on SIGHUP,
// presents the configuration as the registry now holds it.
//
// A reload is CHGEMUClose followed by CHGEMUInitialize: every virtual
// changer stops answering for the time between the two (the interruption),
// which the loop measures, prints and publishes (engine_presence.h) so that
// the one who asked for the reload can report it. Requests in flight when
// the close begins are finished or failed by the close, as at a stop.
//
// Runs on the engine's main thread, with `signals` blocked in every thread.
#pragma once

#include <signal.h>

#include <cstdint>

#include "outside/hosts/tapeengine/chgemu_loader.h"

namespace tapeengine {

// Serves until SIGINT or SIGTERM arrives (one of `signals`) and returns that
// signal's number; reloads at every SIGHUP. `describe` gives the text of a
// CHGEMUInitialize result.
int ServeUntilStopped(ChgemuLibrary& chgemu, const sigset_t& signals,
                      const char* (*describe)(std::uint32_t));

}  // namespace tapeengine
