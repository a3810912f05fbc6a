// The request entry: every request the driver delivers for the virtual
// adapter passes through CHGEMUConvertDriverBufferToIOCTL.
//
// Adapter-level requests (inquiry data, capabilities) are answered from the
// adapter description; SCSI pass-through requests are dispatched by
// operation code to the command handlers, the four that read or change a
// virtual library's element state under its named mutex. The outcome is
// written into the buffer: Status, ReturnedLength, and for pass-through the
// block's ScsiStatus, the sense area and the data area.
//
// Thread safety: many workers call the entry at once, each with its own
// buffer.
#pragma once

#include <cstdint>

#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"
#include "platform/driver_buffer.h"

// Exported from libchgemu.so; also the port configuration's request callback.
// `buffer` is a DriverBuffer of kDriverBufferSize bytes, or null (ignored).
// Always returns 0; no exception leaves it.
extern "C" __attribute__((visibility("default"))) std::uint32_t CHGEMUConvertDriverBufferToIOCTL(
    tessera::DriverBuffer* buffer);

namespace tessera::emulation {

// The entry's work on a given state: dispatches `buffer` and stores the
// result in its Status. Returns 0. May throw std::bad_alloc.
std::uint32_t ConvertDriverBuffer(EmulatorState& state, DriverBuffer& buffer);

// By I/O control code; returns the request's result.
std::uint32_t IoControlDispatch(EmulatorState& state, DriverBuffer& buffer);

// A SCSI pass-through request: refuses operation codes the virtual changer
// does not accept, runs the others and sets ReturnedLength.
std::uint32_t PassThroughDispatch(EmulatorState& state, DriverBuffer& buffer);

// Runs an accepted command (nothing before start-up has made the emulation
// active); returns the handler's result.
std::uint32_t CommandDispatch(EmulatorState& state, PassThroughRequest& request);

// ReturnedLength of a failed pass-through command.
inline constexpr std::uint32_t kFailedReturnedLength = 108;

}  // namespace tessera::emulation
