// READ ELEMENT STATUS of a virtual changer.
//
// The answer describes the virtual library's own elements only, at its own
// addresses: the request is cut to the virtual library's elements of the
// asked type (element type 0: its picker, slots, mail slots and drives, one
// page each, in that order), each run of them is read from the physical
// changer at its physical addresses, drives one at a time, and every
// descriptor is given its virtual address. A source address is given the
// same way when it names one of the virtual library's elements; otherwise its
// valid bit is cleared. The virtual library's last slot, when it stands for
// the shared cleaning slot, is read from the physical cleaning slot and
// appended to the storage page.
//
// The starting address is the lowest address reported, as a changer takes
// it: a request for elements when the virtual library has none of the asked
// type at or after it gets ILLEGAL REQUEST, INVALID ELEMENT ADDRESS; an
// element type code above 4 gets ILLEGAL REQUEST, INVALID FIELD IN CDB.
//
// A CommandHandler (command_handler.h), run under the virtual library's named
// mutex; it holds the physical library's Lock from reading the maps to the
// last physical command.
#pragma once

#include <cstdint>
#include <vector>

#include "emulation/element_status.h"
#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"

namespace tessera::emulation {

std::uint32_t ReadElementStatus(EmulatorState& state, PassThroughRequest& request);

// Appends the cleaning slot's descriptor from `cleaning` (the answer for the
// physical cleaning slot at `physical`) to the storage page `answer`, at the
// virtual library's address `address`. A page without descriptors takes the
// descriptor length and flags of the cleaning answer. Nothing is appended
// when the cleaning answer holds no descriptor for `physical`. Returns 0.
std::uint32_t AppendCleaningSlotDescriptor(ElementStatusPage* answer,
                                           const std::vector<ElementStatusPage>& cleaning,
                                           std::uint16_t physical, std::uint16_t address);

}  // namespace tessera::emulation
