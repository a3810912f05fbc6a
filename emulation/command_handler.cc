#include "emulation/command_handler.h"

#include "config_store/trace_log.h"
#include "emulation/convert_error_to_sense.h"
#include "emulation/device_lookup.h"

namespace tessera::emulation {

bool FindParentOrFail(EmulatorState& state, PassThroughRequest& request, const char* handler,
                      ParentLibrary* parent) {
  const UbslKey key{request.uid(), request.path_id(), request.target_id(), request.lun()};
  if (FindParentLibrary(state, key, &parent->absl, &parent->index) == 0) {
    parent->entry = &state.Table.Devices[parent->index];
    parent->run_time = RunTimeOf(state, parent->index);
    parent->changer = state.Changer.get();
    if (parent->run_time != nullptr && parent->changer != nullptr) return true;
  }
  ConvertErrorToSense(state, handler, Absl{}, true, request);
  request.set_scsi_status(kStatusCheckCondition);
  return false;
}

void FailWithSense(PassThroughRequest& request, const FixedSense& sense) {
  request.set_scsi_status(kStatusCheckCondition);
  request.WriteSense(sense);
}

std::uint32_t FinishRawCommand(EmulatorState& state, PassThroughRequest& request,
                               const char* handler, const ParentLibrary& parent,
                               std::uint32_t result) {
  request.set_scsi_status(static_cast<std::uint8_t>(result & 0xFF));
  if (result != 0) ConvertErrorToSense(state, handler, parent.absl, false, request);
  return result;
}

void TraceCalling(const char* handler, const PassThroughRequest& request) {
  TraceLog("*** Calling %s for UBSL[ %s %d %d %d ]", handler, request.uid().c_str(),
           request.path_id(), request.target_id(), request.lun());
}

void TraceReturned(const char* handler, const PassThroughRequest& request, std::uint32_t result) {
  TraceLog("*** %s for UBSL [ %s %d %d %d ] returned Status %d", handler, request.uid().c_str(),
           request.path_id(), request.target_id(), request.lun(), static_cast<int>(result));
}

}  // namespace tessera::emulation
