/*
 * Sends commands on to the physical changer by handing ForwardCommand one lambda that traces and
 * one that makes the raw call. The CDB fields and the host's data span are read first and
 * captured, so the raw call writes straight into the request's data area. Commands that return
 * data set the transferred length afterwards, and only for a result of 0.
 */
#include "emulation/forwarded_commands.h"

#include <algorithm>

#include "config_store/trace_log.h"
#include "emulation/forwarded_command.h"

namespace tessera::emulation {

std::uint32_t TestUnitReady(EmulatorState& state, PassThroughRequest& request) {
  return ForwardCommand(
      state, request, "TestUnitReady",
      [](const ParentLibrary& p) {
        TraceLog("*** LDN:%d Calling Raw Test Unit Ready for ABSL [ %d,%d,%d,%d ]",
                 p.entry->DeviceNumber, p.absl.Board, p.absl.Bus, p.absl.ScsiId, p.absl.Lun);
      },
      [](const ParentLibrary& p) { return p.changer->TestUnitReady(p.absl); }, NoRewrite);
}

// The physical library's Lock stays held until the raw call returns, so other commands that take
// it wait that long.
std::uint32_t InitElementStatus(EmulatorState& state, PassThroughRequest& request) {
  return ForwardCommand(
      state, request, "InitElementStatus",
      [](const ParentLibrary& p) {
        TraceLog("*** LDN:%d Calling Raw Init Element Status for ABSL [ %d,%d,%d,%d ]",
                 p.entry->DeviceNumber, p.absl.Board, p.absl.Bus, p.absl.ScsiId, p.absl.Lun);
      },
      [](const ParentLibrary& p) { return p.changer->InitElementStatus(p.absl); }, NoRewrite);
}

std::uint32_t ReadBuffer(EmulatorState& state, PassThroughRequest& request) {
  const std::uint8_t mode = request.cdb()[2];
  // The length is a single CDB byte, so at most 255 bytes are asked for.
  const auto data = request.DataIn(request.cdb()[4]);
  const std::uint32_t result = ForwardCommand(
      state, request, "ReadBuffer",
      [mode](const ParentLibrary& p) {
        TraceLog("*** Calling Raw Compaq Read Buffer for ABSL[ %d,%d,%d,%d ] with command code %d",
                 p.absl.Board, p.absl.Bus, p.absl.ScsiId, p.absl.Lun, mode);
      },
      [mode, data](const ParentLibrary& p) {
        return p.changer->CompaqReadBuffer(p.absl, mode, data);
      },
      NoRewrite);
  // The raw operation does not say how much came; the host gets what it asked for.
  if (result == 0) request.set_transferred(data.size());
  return result;
}

std::uint32_t LogSense(EmulatorState& state, PassThroughRequest& request) {
  const std::uint8_t* cdb = request.cdb();
  // Page control stays in the top two bits, unshifted: a byte of 0x70 gives page control 0x40 and
  // page code 0x30.
  const std::uint8_t page_control = cdb[2] & 0xC0;
  const std::uint8_t page_code = cdb[2] & 0x3F;
  const auto data = request.DataIn(GetU16(cdb + 7));
  const std::uint32_t result = ForwardCommand(
      state, request, "LogSense",
      [](const ParentLibrary& p) {
        TraceLog("*** LDN:%d Calling Raw Log Sense for ABSL [ %d,%d,%d,%d ]", p.entry->DeviceNumber,
                 p.absl.Board, p.absl.Bus, p.absl.ScsiId, p.absl.Lun);
      },
      [=](const ParentLibrary& p) {
        return p.changer->LogSense(p.absl, data, page_control, page_code);
      },
      NoRewrite);
  // Bytes 2-3 of the answer hold the length of what follows the 4-byte header, so fewer than 4
  // bytes cannot be measured. A length of 16 reports 20 bytes, or 12 when the span holds only 12.
  if (result == 0 && data.size() >= 4) {
    request.set_transferred(std::min(data.size(), 4 + std::size_t{GetU16(&data[2])}));
  }
  return result;
}

}  // namespace tessera::emulation
