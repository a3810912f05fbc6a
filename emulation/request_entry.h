// The request entry: every request the driver delivers for the virtual
// adapter passes through CHGEMUConvertDriverBufferToIOCTL.
//
// Adapter-level requests (inquiry data, capabilities) are answered from the
// adapter description; SCSI pass-through requests are dispatched by
// operation code to the command handlers, those that read or change a
// virtual library's element state under its named mutex. Those that move
// cartridges or the picker (MOVE MEDIUM, EXCHANGE MEDIUM, INITIALIZE ELEMENT
// STATUS with or without range, POSITION TO ELEMENT) first wait their turn
// in the virtual library's command queue (command_queue.h): in the order
// they came, as long as their host waits (past that, NOT READY, OPERATION IN
// PROGRESS, 2/04/07, and nothing done), and BUSY status at once when the
// queue is full. A virtual library reports a pending unit attention to its
// host with the host's next command but INQUIRY and REQUEST SENSE. The
// outcome is written into the buffer: Status, ReturnedLength, and for
// pass-through the block's ScsiStatus, the sense area and the data area.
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

// Status of a pass-through request to a target (or LUN 0 of a target) where
// no virtual library stands: ERROR_DEVICE_NOT_CONNECTED, ScsiStatus 0 and
// ReturnedLength untouched; the driver passes it to the host as a selection
// time-out. A LUN other than 0 of a virtual library's target answers INQUIRY
// with peripheral qualifier 3 and every other command with ILLEGAL REQUEST,
// LOGICAL UNIT NOT SUPPORTED.
inline constexpr std::uint32_t kNoDeviceStatus = 1167;

// Status of a command that changes the library's state (INITIALIZE ELEMENT
// STATUS with or without range, MODE SELECT, MOVE MEDIUM, EXCHANGE MEDIUM)
// whose host deadline had passed before it started: ERROR_SEM_TIMEOUT, with
// CHECK CONDITION and ABORTED COMMAND sense (0B/00/00); nothing is sent to
// the physical library.
inline constexpr std::uint32_t kDeadlinePassedStatus = 121;

}  // namespace tessera::emulation
