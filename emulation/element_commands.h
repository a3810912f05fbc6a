// POSITION TO ELEMENT and INITIALIZE ELEMENT STATUS WITH RANGE of a virtual
// changer: translated onto the physical library's elements and refused
// (ILLEGAL REQUEST, INVALID ELEMENT ADDRESS, nothing sent) when they name
// no element of the virtual library.
//
// POSITION TO ELEMENT moves the picker to one of the virtual library's own
// elements. INITIALIZE ELEMENT STATUS WITH RANGE checks the virtual
// library's elements from the starting address on, in address order, up to
// the number asked (one physical command per run of consecutive physical
// addresses); without RANGE it goes to the physical library as INITIALIZE
// ELEMENT STATUS does.
//
// CommandHandlers (command_handler.h), run under the virtual library's
// named mutex.
#pragma once

#include <cstdint>

#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"

namespace tessera::emulation {

std::uint32_t PositionToElement(EmulatorState& state, PassThroughRequest& request);
std::uint32_t InitElementStatusWithRange(EmulatorState& state, PassThroughRequest& request);

// INITIALIZE ELEMENT STATUS (07h, or E7h without RANGE) of a virtual
// library: every one of its own elements, and no other, as INITIALIZE
// ELEMENT STATUS WITH RANGE over each run of consecutive physical
// addresses; a library that has no such command (INVALID COMMAND OPERATION
// CODE) gets a READ ELEMENT STATUS of the run instead, from then on. The
// physical library's Lock is held for one run at a time, so the other
// virtual libraries wait at most one command. A field pointer in the
// library's sense names the library's command, not the host's: it is
// cleared (SKSV 0).
std::uint32_t InitializeOwnElements(EmulatorState& state, PassThroughRequest& request,
                                    const char* handler);

}  // namespace tessera::emulation
