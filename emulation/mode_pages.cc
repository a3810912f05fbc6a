#include "emulation/mode_pages.h"

#include <algorithm>
#include <array>

#include "config_store/trace_log.h"
#include "emulation/element_map.h"
#include "emulation/forwarded_command.h"

namespace tessera::emulation {
namespace {

constexpr std::uint8_t kDbd = 0x08;
constexpr std::uint8_t kChangeableValues = 0x40;
// The most MODE SENSE(6) can answer. The physical changer is always asked
// for all of it, so that the page is whole when it is rewritten, however
// little of it the host receives.
constexpr std::size_t kModeSenseMax = 255;

}  // namespace

std::uint32_t ModeSense(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "ModeSense";
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, kHandler, &parent)) return 1;

  platform::CriticalSectionLock lock(parent.run_time->Lock);
  const std::uint8_t* cdb = request.cdb();
  const std::uint8_t dbd = cdb[1] & kDbd;
  const std::uint8_t page_control = cdb[2] & 0xC0;
  const std::uint8_t page_code = cdb[2] & 0x3F;
  const auto host = request.DataIn(cdb[4]);
  const Absl& a = parent.absl;
  TraceLog("*** LDN:%d Calling Raw Chg Mode Sense for ABSL [ %d,%d,%d,%d ]",
           parent.entry->DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun);

  std::array<std::uint8_t, kModeSenseMax> answer{};
  std::uint32_t result;
  if (dbd != 0) {
    TraceLog("*** With DBD = %d, Page control = %d, Page code = %d", kDbd, page_control, page_code);
    result = parent.changer->ModeSenseDbd(a, answer, page_control, page_code);
  } else {
    result = parent.changer->ModeSense(a, answer, page_control, page_code);
  }

  if (result == 0 && page_control != kChangeableValues) {
    const auto page = FindElementAddressPage(answer);
    if (page) {
      TraceLog("*** Setting mode sense values for parent %d.", parent.entry->DeviceNumber);
      if (ParseParentElementMap(state, parent, answer, *page) != 0) {
        TraceLog("*** LDN:%d Failed to set mode sense for parent", parent.entry->DeviceNumber);
        result = 1;
      } else {
        BuildVirtualElementPage(state, parent, request.path_id(), request.target_id(),
                                request.lun(), answer, *page);
      }
    }
  }
  std::copy_n(answer.begin(), std::min(host.size(), answer.size()), host.begin());

  FinishRawCommand(state, request, kHandler, parent, result);
  TraceReturned(kHandler, request, result);
  return result;
}

std::uint32_t ModeSelect(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "ModeSelect";
  const std::uint8_t length = request.cdb()[4];
  if (length > request.data().size()) {
    // The parameter list would be read from beyond the host's data.
    request.set_scsi_status(kStatusGood);
    TraceCalling(kHandler, request);
    FailWithSense(request, InvalidFieldInCdbSense());
    TraceReturned(kHandler, request, kStatusCheckCondition);
    return kStatusCheckCondition;
  }
  const auto data = request.data().first(length);
  return ForwardCommand(
      state, request, kHandler,
      [](const ParentLibrary& p) {
        TraceLog("*** LDN:%d Calling Raw Mode Select for ABSL [ %d,%d,%d,%d ]",
                 p.entry->DeviceNumber, p.absl.Board, p.absl.Bus, p.absl.ScsiId, p.absl.Lun);
      },
      [data](const ParentLibrary& p) { return p.changer->ModeSelect(p.absl, data); }, NoRewrite);
}

}  // namespace tessera::emulation
