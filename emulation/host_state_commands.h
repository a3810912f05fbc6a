// The commands a virtual changer answers from its host's own state: REQUEST
// SENSE and PREVENT ALLOW MEDIUM REMOVAL.
//
// REQUEST SENSE hands out, once, the virtual library's pending unit
// attention, else the sense of its host's last failed command that took no
// autosense, else NO SENSE; nothing goes to the physical library. PREVENT
// ALLOW MEDIUM REMOVAL is kept per virtual library; the physical library is
// prevented while any of its virtual libraries prevents, so it is told only
// when that changes.
//
// CommandHandlers (command_handler.h).
#pragma once

#include <cstdint>

#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"

namespace tessera::emulation {

std::uint32_t RequestSense(EmulatorState& state, PassThroughRequest& request);
std::uint32_t PreventAllowMediumRemoval(EmulatorState& state, PassThroughRequest& request);

}  // namespace tessera::emulation
