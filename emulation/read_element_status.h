// READ ELEMENT STATUS of a virtual changer.
//
// The answer describes the virtual library's own elements only, at its own
// addresses: the virtual library's elements of the asked type (element type
// 0: all of them) from the starting address on, in ascending address order,
// one page per run of elements of one type. The physical library is asked
// for the wanted elements only, by address range in pieces
// (element_status_pieces.h), and the virtual library's descriptors are
// picked from its answers and given their virtual addresses (volume tags,
// device identifiers and the other fields as the library gave them). An
// element of the library's map that its answers leave out, even when asked
// for by its own type, fails the command with HARDWARE ERROR, INTERNAL
// TARGET FAILURE (4/44/00). The header counts the whole answer; the host's
// allocation cuts only the data. A source address is given the
// same way when it names one of the virtual library's elements; otherwise
// its valid bit is cleared. The virtual library's last slot, when it stands
// for the shared cleaning slot, reports the physical cleaning slot.
//
// The starting address is the lowest address reported, as a changer takes
// it: a request for elements when the virtual library has none of the asked
// type at or after it gets ILLEGAL REQUEST, INVALID ELEMENT ADDRESS; an
// element type code above 4 gets ILLEGAL REQUEST, INVALID FIELD IN CDB.
//
// A CommandHandler (command_handler.h), run under the virtual library's named
// mutex; it holds the physical library's Lock from reading the maps to the
// last physical command, so all pieces of one answer see one state.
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
