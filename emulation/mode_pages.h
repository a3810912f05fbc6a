// MODE SENSE and MODE SELECT of a virtual changer.
//
// MODE SENSE goes to the physical changer; when the answer holds the element
// address assignment page, the physical library's map and its virtual
// library's map are rebuilt from it and the page the host receives describes
// the virtual library; the device capabilities page is cut to the moves the
// virtual changer takes (none from, to or with the picker). Other pages, and
// changeable values (which hold masks, not addresses), reach the host
// unchanged and leave the maps alone. MODE SELECT's parameter data goes to
// the physical changer byte for byte, unless it would re-address elements.
//
// Both are CommandHandlers (command_handler.h) that run without the virtual
// library's named mutex; they hold the physical library's Lock around the
// physical command and the map updates.
#pragma once

#include <cstdint>

#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"

namespace tessera::emulation {

std::uint32_t ModeSense(EmulatorState& state, PassThroughRequest& request);
// MODE SENSE(10): the same over the 8-byte header, allocation length CDB
// bytes 7-8.
std::uint32_t ModeSense10(EmulatorState& state, PassThroughRequest& request);
// A parameter list that carries the element address assignment page is
// refused (ILLEGAL REQUEST, INVALID FIELD IN PARAMETER LIST) and not sent.
std::uint32_t ModeSelect(EmulatorState& state, PassThroughRequest& request);

}  // namespace tessera::emulation
