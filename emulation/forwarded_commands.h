// The commands that carry no element addresses and go to the physical
// changer unchanged: TEST UNIT READY, INITIALIZE ELEMENT STATUS, INQUIRY,
// READ BUFFER and LOG SENSE. INQUIRY alone rewrites its answer: the unit
// serial number page is made unique per virtual library.
//
// Each is a CommandHandler (see command_handler.h). Data-in lengths come from
// the CDB and are limited to the request's data area.
#pragma once

#include <cstdint>

#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"

namespace tessera::emulation {

// GOOD at once while the library is known to be ready (library_answers.h);
// otherwise asks the library.
std::uint32_t TestUnitReady(EmulatorState& state, PassThroughRequest& request);
// Inventories the virtual library's own elements only (element_commands.h).
std::uint32_t InitElementStatus(EmulatorState& state, PassThroughRequest& request);
// REPORT LUNS: LUN 0 alone, answered by the emulation.
std::uint32_t ReportLuns(EmulatorState& state, PassThroughRequest& request);
// INQUIRY by page code (CDB byte 2; EVPD not examined), length CDB byte 4.
std::uint32_t ScsiInquiry(EmulatorState& state, PassThroughRequest& request);
// READ BUFFER has no handler: the library's buffer holds its serial number
// and move counter, so the command is refused as unknown (5/20/00).
// LOG SENSE: the supported pages page (listing only itself), answered by
// the emulation; every other page is refused (INVALID FIELD IN CDB).
std::uint32_t LogSense(EmulatorState& state, PassThroughRequest& request);

// Makes a unit serial number page unique for the virtual library at
// `target_id`: the 32 bytes from byte 4 become "0", 0x30 + target id and the
// former bytes 4-33; the page length (byte 3) grows by 2. Touches only the
// bytes of `page` (what the host receives).
void MakeSerialNumberPageUnique(std::span<std::uint8_t> page, std::uint8_t target_id);

}  // namespace tessera::emulation
