/*
 * Answers REQUEST SENSE from stored state and combines the prevent settings of virtual libraries
 * that share a physical one. Both commands reach that state through HostStateOf and touch it only
 * under the library's HostLock. PreventAllowMediumRemoval takes the physical library's Lock first
 * and each HostLock briefly inside it, one at a time.
 */
#include "emulation/host_state_commands.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "config_store/trace_log.h"
#include "emulation/command_handler.h"
#include "emulation/device_lookup.h"

namespace tessera::emulation {
namespace {

// The virtual library's run-time state; null (request answered) when none.
DeviceRunTime* HostStateOf(EmulatorState& state, PassThroughRequest& request, const char* handler,
                           std::uint32_t* index) {
  const UbslKey key{request.uid(), request.path_id(), request.target_id(), request.lun()};
  DeviceRunTime* rt = nullptr;
  // A failed lookup and an entry without run-time state both leave rt null and get the same
  // hardware error answer, so the caller only has to return 1.
  if (CHGEMUGetCorrectTesseraDeviceNumber(state, key, index) == 0) rt = RunTimeOf(state, *index);
  if (rt == nullptr) {
    FailWithSense(request, HardwareErrorSense());
    TraceReturned(handler, request, 1);
  }
  return rt;
}

// Whether any virtual library of the physical library at `parent` prevents.
bool AnyPrevents(EmulatorState& state, std::uint32_t parent) {
  const std::uint32_t n = UsedEntries(state);
  // Virtual entries name their parent by device number, not by table index, so the index is
  // translated first.
  const std::uint16_t number = state.Table.Devices[parent].DeviceNumber;
  for (std::uint32_t i = 0; i < n; ++i) {
    const TesseraDeviceInfo& d = state.Table.Devices[i];
    if (d.VirtualState != kVirtualStateVirtual || d.ParentDeviceNumber != number) continue;
    DeviceRunTime* rt = RunTimeOf(state, i);
    if (rt == nullptr) continue;
    // Each flag is read under its own HostLock; the caller's Lock on the physical library keeps
    // another PreventAllowMediumRemoval from changing flags between the reads.
    platform::CriticalSectionLock hold(rt->HostLock);
    if (rt->Prevented) return true;
  }
  return false;
}

}  // namespace

std::uint32_t RequestSense(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "RequestSense";
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  std::uint32_t index = 0;
  DeviceRunTime* rt = HostStateOf(state, request, kHandler, &index);
  if (rt == nullptr) return 1;
  // Descriptor format is not offered.
  if ((request.cdb()[1] & 0x01) != 0) return Refuse(request, kHandler, InvalidFieldInCdbSense());
  std::optional<FixedSense> sense;
  {
    platform::CriticalSectionLock hold(rt->HostLock);
    // Reading and clearing happen under one lock, so two requests cannot report the same sense.
    // When a unit attention is taken, PendingSense stays for the next request.
    sense = std::exchange(rt->UnitAttention, std::nullopt);
    if (!sense) sense = std::exchange(rt->PendingSense, std::nullopt);
  }
  const FixedSense answer = sense.value_or(NoSense());
  const auto host = request.DataIn(request.cdb()[4]);
  const std::size_t n = std::min(host.size(), answer.size());
  std::copy_n(answer.begin(), n, host.begin());
  request.set_transferred(n);
  TraceReturned(kHandler, request, 0);
  return 0;
}

std::uint32_t PreventAllowMediumRemoval(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "PreventAllowMediumRemoval";
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  const std::uint8_t prevent = request.cdb()[4] & 0x03;
  // A changer knows only prevent (1) and allow (0).
  if (prevent > 1) return Refuse(request, kHandler, InvalidFieldInCdbSense());
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, kHandler, &parent)) return 1;
  std::uint32_t index = 0;
  DeviceRunTime* rt = HostStateOf(state, request, kHandler, &index);
  if (rt == nullptr) return 1;

  // Held from the first AnyPrevents to the end of the raw command, so a sibling's change cannot
  // fall between the two readings.
  platform::CriticalSectionLock lock(parent.run_time->Lock);
  const bool before = AnyPrevents(state, parent.index);
  bool was = false;
  {
    platform::CriticalSectionLock hold(rt->HostLock);
    was = rt->Prevented;
    rt->Prevented = prevent != 0;
  }
  const bool after = AnyPrevents(state, parent.index);
  std::uint32_t result = 0;
  // If A prevents and then B does, the second changes nothing and is not sent. When A allows, B
  // still prevents; only when B allows too does the value turn false and a CDB with byte 4 = 0 go
  // out.
  if (before != after) {
    const Absl& a = parent.absl;
    TraceLog("*** LDN:%d Calling Raw Prevent Allow Medium Removal (%d) for ABSL [ %d,%d,%d,%d ]",
             parent.entry->DeviceNumber, after ? 1 : 0, a.Board, a.Bus, a.ScsiId, a.Lun);
    const std::uint8_t cdb[6] = {0x1E, 0, 0, 0, static_cast<std::uint8_t>(after ? 1 : 0), 0};
    result = parent.changer->Execute(a, cdb, PhysicalChanger::Direction::kNone, {}, nullptr);
    if (result != 0) {
      platform::CriticalSectionLock hold(rt->HostLock);
      // Without this restore, a repeated request would see no change and never reach the changer.
      rt->Prevented = was;
    }
  }
  FinishRawCommand(state, request, kHandler, parent, result);
  TraceReturned(kHandler, request, result);
  return result;
}

}  // namespace tessera::emulation
