/*
 * Gives the command handlers their common steps: finding the physical library behind a request,
 * turning the outcome of a raw command into status and sense, and spreading unit attentions. A
 * handler first calls FindParentOrFail, then sends its command through the changer found there and
 * passes the result to FinishRawCommand. When the physical library reports a unit attention, its
 * maps are marked stale and its virtual libraries are told that their contents may have changed.
 */
#include "emulation/command_handler.h"

#include <array>

#include "config_store/trace_log.h"
#include "emulation/convert_error_to_sense.h"
#include "emulation/device_lookup.h"
#include "emulation/library_answers.h"

namespace tessera::emulation {

// *parent may be used only after true; on false it can be partly filled, and the request already
// carries its check condition and sense.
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

void ClearFieldPointer(PassThroughRequest& request) {
  FixedSense sense = request.last_sense();
  // Masking the top bit accepts both 0x70 and 0xF0, current errors in fixed format. Bit 7 of byte
  // 15 says whether bytes 15-17 hold anything, so other sense is left untouched.
  if ((sense[0] & 0x7F) != 0x70 || (sense[15] & 0x80) == 0) return;
  sense[15] = sense[16] = sense[17] = 0;
  request.WriteSense(sense);
}

void FailWithSense(PassThroughRequest& request, const FixedSense& sense) {
  request.set_scsi_status(kStatusCheckCondition);
  request.WriteSense(sense);
}

std::uint32_t FinishRawCommand(EmulatorState& state, PassThroughRequest& request,
                               const char* handler, const ParentLibrary& parent,
                               std::uint32_t result) {
  // Only the low byte fits the SCSI status: a result of 0x102 gives status 0x02. Success is judged
  // by the whole result, so 0x100 still takes the failure path.
  request.set_scsi_status(static_cast<std::uint8_t>(result & 0xFF));
  if (result == 0) {
    NoteLibraryOutcome(*parent.run_time, 0, {});
    return result;
  }
  // Must come before last_sense() is read, because the conversion supplies the sense that the
  // outcome and the unit attention test look at.
  ConvertErrorToSense(state, handler, parent.absl, false, request);
  NoteLibraryOutcome(*parent.run_time, result, request.last_sense());
  if ((request.last_sense()[2] & 0x0F) == kSenseKeyUnitAttention &&
      request.scsi_status() == kStatusCheckCondition) {
    TraceLog("*** LDN:%d Physical library reports a unit attention; maps are read again.",
             parent.entry->DeviceNumber);
    MarkMapsStale(*parent.run_time);
    // Stays kNoEntry if the lookup finds nothing, and then no virtual library is left out.
    // Otherwise the requesting one is excepted, since it gets the same sense in this answer and
    // would be told twice.
    std::uint32_t own = kNoEntry;
    const UbslKey key{request.uid(), request.path_id(), request.target_id(), request.lun()};
    CHGEMUGetCorrectTesseraDeviceNumber(state, key, &own);
    PostUnitAttention(state, parent.index, own, MediumMayHaveChangedSense());
    // The virtual changer itself was not reset: its elements may have changed.
    request.WriteSense(MediumMayHaveChangedSense());
  }
  return result;
}

// For commands the emulation sends on its own, where no host request can carry the sense. Returns
// the sense key, by which ReadElements decides whether to try again, or 0 when the sense cannot be
// fetched or is not current fixed-format sense.
std::uint8_t NoteUnreportedFailure(EmulatorState& state, const ParentLibrary& parent) {
  std::array<std::uint8_t, kRawSenseBytes> sense{};
  if (parent.changer->GetSense(parent.absl, sense) != 0) return 0;
  if ((sense[0] & 0x7F) != 0x70) return 0;
  NoteLibraryOutcome(*parent.run_time, kStatusCheckCondition, sense);
  const std::uint8_t key = sense[2] & 0x0F;
  if (key != kSenseKeyUnitAttention) return key;
  TraceLog("*** LDN:%d Physical library reports a unit attention; maps are read again.",
           parent.entry->DeviceNumber);
  MarkMapsStale(*parent.run_time);
  // No host is being answered here, so no virtual library is excepted.
  PostUnitAttention(state, parent.index, kNoEntry, MediumMayHaveChangedSense());
  return key;
}

// Answers the request without noting an outcome for the physical library. Sense 05/24/00 is traced
// as "5/24/00".
std::uint32_t Refuse(PassThroughRequest& request, const char* handler, const FixedSense& sense) {
  FailWithSense(request, sense);
  TraceLog("*** %s refused: sense %X/%02X/%02X", handler, sense[2], sense[12], sense[13]);
  TraceReturned(handler, request, kStatusCheckCondition);
  return kStatusCheckCondition;
}

// `parent` and `except` are table indexes, while the virtual libraries name their parent by device
// number, hence the translation first.
void PostUnitAttention(EmulatorState& state, std::uint32_t parent, std::uint32_t except,
                       const FixedSense& sense) {
  const std::uint32_t n = UsedEntries(state);
  if (parent >= n) return;
  const std::uint16_t parent_number = state.Table.Devices[parent].DeviceNumber;
  for (std::uint32_t i = 0; i < n; ++i) {
    const TesseraDeviceInfo& d = state.Table.Devices[i];
    if (i == except || d.VirtualState != kVirtualStateVirtual ||
        d.ParentDeviceNumber != parent_number) {
      continue;
    }
    DeviceRunTime* rt = RunTimeOf(state, i);
    if (rt == nullptr) continue;
    // Each HostLock is held just for its own store, one at a time. A sense still pending there is
    // replaced, not queued.
    platform::CriticalSectionLock hold(rt->HostLock);
    rt->UnitAttention = sense;
  }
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
