#include "emulation/forwarded_commands.h"

#include <algorithm>

#include "config_store/trace_log.h"
#include "emulation/device_lookup.h"
#include "emulation/element_commands.h"
#include "emulation/forwarded_command.h"
#include "emulation/library_answers.h"

namespace tessera::emulation {

std::uint32_t TestUnitReady(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "TestUnitReady";
  {
    // Ready as far as the library's last outcome says: answered at once,
    // whatever another virtual library has the library do meanwhile.
    request.set_scsi_status(kStatusGood);
    ParentLibrary parent;
    const UbslKey key{request.uid(), request.path_id(), request.target_id(), request.lun()};
    if (FindParentLibrary(state, key, &parent.absl, &parent.index) == 0) {
      if (DeviceRunTime* rt = RunTimeOf(state, parent.index)) {
        std::optional<FixedSense> not_ready;
        if (KnownReady(*rt, &not_ready)) {
          TraceCalling(kHandler, request);
          TraceLog("*** The library is ready (its last command's outcome).");
          TraceReturned(kHandler, request, 0);
          return 0;
        }
      }
    }
  }
  // Not known to be ready: the library itself is asked.
  return ForwardCommand(
      state, request, kHandler,
      [](const ParentLibrary& p) {
        TraceLog("*** LDN:%d Calling Raw Test Unit Ready for ABSL [ %d,%d,%d,%d ]",
                 p.entry->DeviceNumber, p.absl.Board, p.absl.Bus, p.absl.ScsiId, p.absl.Lun);
      },
      [](const ParentLibrary& p) { return p.changer->TestUnitReady(p.absl); }, NoRewrite);
}

std::uint32_t InitElementStatus(EmulatorState& state, PassThroughRequest& request) {
  // Only the virtual library's own elements: as INITIALIZE ELEMENT STATUS
  // WITH RANGE over all of them.
  return InitializeOwnElements(state, request, "InitElementStatus");
}

std::uint32_t ReportLuns(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "ReportLuns";
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  const std::uint8_t* cdb = request.cdb();
  // SELECT REPORT 0, 1 and 2 all list the one logical unit; the list needs
  // an allocation of at least 16 bytes.
  const std::uint32_t allocation = (std::uint32_t{cdb[6]} << 24) | GetU24(cdb + 7);
  if (cdb[2] > 2 || allocation < 16) return Refuse(request, kHandler, InvalidFieldInCdbSense());
  (void)state;
  const std::uint8_t list[16] = {0, 0, 0, 8};  // LUN list length 8: LUN 0
  const auto host = request.DataIn(allocation);
  const std::size_t n = std::min(host.size(), sizeof list);
  std::copy_n(list, n, host.begin());
  request.set_transferred(n);
  TraceReturned(kHandler, request, 0);
  return 0;
}

std::uint32_t LogSense(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "LogSense";
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  (void)state;
  const std::uint8_t* cdb = request.cdb();
  const std::uint8_t page_code = cdb[2] & 0x3F;
  // The library's pages count what every virtual library did: only the
  // list of supported pages is answered, and it lists itself alone.
  if ((cdb[1] & 0x03) != 0 || page_code != 0x00) {
    return Refuse(request, kHandler, InvalidFieldInCdbSense());
  }
  const std::uint8_t page[5] = {0x00, 0x00, 0x00, 0x01, 0x00};
  const auto host = request.DataIn(GetU16(cdb + 7));
  const std::size_t n = std::min(host.size(), sizeof page);
  std::copy_n(page, n, host.begin());
  request.set_transferred(n);
  TraceReturned(kHandler, request, 0);
  return 0;
}

}  // namespace tessera::emulation
