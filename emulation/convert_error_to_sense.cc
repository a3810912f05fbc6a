/*
 * Chooses the sense data for a failed request: a fixed HARDWARE ERROR when the caller asks for it
 * or no changer exists, otherwise what the physical changer returns, checked against the request's
 * status.
 */
#include "emulation/convert_error_to_sense.h"

#include <array>

#include "config_store/trace_log.h"
#include "emulation/sense_data.h"

namespace tessera::emulation {

std::uint32_t ConvertErrorToSense(EmulatorState& state, const char* handler, const Absl& absl,
                                  bool hardware_error, PassThroughRequest& request) {
  TraceLog("*** %s Converting error to scsi error", handler);
  if (hardware_error || !state.Changer) {
    request.WriteSense(HardwareErrorSense());
    return hardware_error ? 0 : 1;
  }
  std::array<std::uint8_t, kRawSenseBytes> sense{};
  const std::uint32_t result = state.Changer->GetSense(absl, sense);
  // Bit 7 is the VALID flag, not part of the response code, so 0xF0 counts as 0x70, current
  // fixed-format sense.
  const std::uint8_t response_code = sense[0] & 0x7F;
  if (response_code == 0x70 || response_code == 0x71) {
    request.WriteSense(sense);
  } else if (request.scsi_status() == kStatusCheckCondition) {
    // No usable sense from the changer: CHECK CONDITION still comes with
    // valid sense data.
    request.WriteSense(HardwareErrorSense());
  } else {
    request.WriteSense(sense);
  }
  return result;
}

}  // namespace tessera::emulation
