// ConvertErrorToSense: fills a failed request's sense area.
#pragma once

#include <cstdint>

#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"
#include "emulation/physical_changer.h"

namespace tessera::emulation {

// With `hardware_error` set writes the fixed HARDWARE ERROR sense (4/0x15/
// 0x01, complete fixed format) and returns 0. Otherwise fetches the sense of
// the physical changer at `absl` and returns the fetch's result; the caller
// holds that changer's Lock since the failed command, so the sense is that
// command's; when the changer has no fixed-format sense to give, the fixed
// HARDWARE ERROR sense stands in. Writes no more than the sense area holds.
std::uint32_t ConvertErrorToSense(EmulatorState& state, const char* handler, const Absl& absl,
                                  bool hardware_error, PassThroughRequest& request);

}  // namespace tessera::emulation
