#include "emulation/request_entry.h"

#include <cstring>
#include <exception>

#include "config_store/trace_log.h"
#include "emulation/command_handler.h"
#include "emulation/forwarded_commands.h"
#include "emulation/mode_pages.h"
#include "emulation/move_medium.h"
#include "emulation/read_element_status.h"
#include "emulation/virtual_library_lock.h"

namespace tessera::emulation {
namespace {

struct Command {
  std::uint8_t OperationCode;
  const char* Trace;
  bool NamedMutex;
  CommandHandler Handler;
};

constexpr Command kCommands[] = {
    {0x00, "*** [ SCSI_TUR ] ", true, TestUnitReady},
    {0x07, "*** [ SCSI_INITIALIZE_ELEMENT_STATUS ] ", true, InitElementStatus},
    {0x12, "*** [ SCSI_INQUIRY ] ", false, ScsiInquiry},
    {0x15, "*** [ SCSI_MODE_SELECT ] ", false, ModeSelect},
    {0x1A, "*** [ SCSI_MODE_SENSE ] ", false, ModeSense},
    {0x3C, "*** [ SCSI_READ_BUFFER ] ", false, ReadBuffer},
    {0x4D, "*** [ SCSI_LOG_SENSE ] ", false, LogSense},
    {0xA5, "*** [ SCSI_MOVE_MEDIUM ] ", true, MoveMedium},
    {0xB8, "*** [ SCSI_READ_ELEMENT_STATUS ] ", true, ReadElementStatus},
};

const Command* FindCommand(std::uint8_t operation_code) {
  for (const Command& c : kCommands) {
    if (c.OperationCode == operation_code) return &c;
  }
  return nullptr;
}

}  // namespace

std::uint32_t CommandDispatch(EmulatorState& state, PassThroughRequest& request) {
  if (state.RunState.load() != kRunStateActive) return 0;
  const Command* command = FindCommand(request.operation_code());
  if (command == nullptr) return 1;
  TraceLog("%s", command->Trace);
  if (!request.Fits()) {
    // Offsets and lengths from the request name bytes outside the record.
    TraceLog("*** Data or sense buffer outside the request. Request refused.");
    FailWithSense(request, InvalidFieldInCdbSense());
    return kStatusCheckCondition;
  }
  if (!command->NamedMutex) return command->Handler(state, request);
  ScopedVirtualLibraryLock lock(state, request);
  return command->Handler(state, request);
}

std::uint32_t PassThroughDispatch(EmulatorState& state, DriverBuffer& buffer) {
  PassThroughRequest request(buffer);
  std::uint32_t result;
  if (FindCommand(request.operation_code()) == nullptr) {
    FailWithSense(request, InvalidOperationCodeSense());
    result = 1;
  } else {
    result = CommandDispatch(state, request);
    buffer.ReturnedLength = result == 0 ? buffer.InBufferLength : kFailedReturnedLength;
  }
  request.Finish();
  return result;
}

std::uint32_t IoControlDispatch(EmulatorState& state, DriverBuffer& buffer) {
  switch (buffer.IoControlCode) {
    case IOCTL_SCSI_GET_INQUIRY_DATA:
      TraceLog("*** [ IOCTL_SCSI_GET_INQUIRY_DATA ]");
      if (state.PortConfig && state.PortConfig->AdapterBusInfo != nullptr) {
        std::memcpy(buffer.IoBuffer, state.PortConfig->AdapterBusInfo, kInquiryDataAnswerSize);
        buffer.ReturnedLength = kInquiryDataAnswerSize;
      }
      return 0;
    case IOCTL_SCSI_GET_CAPABILITIES:
      TraceLog("*** [ IOCTL_SCSI_GET_CAPABILITIES ]");
      if (state.Capabilities) {
        std::memcpy(buffer.IoBuffer, state.Capabilities.get(), sizeof(IoScsiCapabilities));
        buffer.ReturnedLength = sizeof(IoScsiCapabilities);
      }
      return 0;
    case IOCTL_SCSI_MINIPORT:
      TraceLog("*** [ IOCTL_SCSI_MINIPORT ]");
      return 1;
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      TraceLog("*** [ IOCTL_SCSI_PASS_THROUGH_DIRECT ]");
      return PassThroughDispatch(state, buffer);
    default:
      return 0;
  }
}

std::uint32_t ConvertDriverBuffer(EmulatorState& state, DriverBuffer& buffer) {
  char uid[sizeof(buffer.AdapterUid) + 1] = {};
  std::memcpy(uid, buffer.AdapterUid, sizeof(buffer.AdapterUid));
  TraceLog("*** Call received from adapter with UID %s", uid);
  TraceLog("*** InBufferLength %d bytes of data. ", static_cast<int>(buffer.InBufferLength));
  const std::uint32_t result = IoControlDispatch(state, buffer);
  buffer.Status = result;
  TraceLog("*** Returned %d bytes of data. Status %d", static_cast<int>(buffer.ReturnedLength),
           static_cast<int>(result));
  return 0;
}

}  // namespace tessera::emulation

extern "C" std::uint32_t CHGEMUConvertDriverBufferToIOCTL(tessera::DriverBuffer* buffer) {
  if (buffer == nullptr) return 0;
  tessera::emulation::EmulatorState& state = tessera::emulation::ChgemuState();
  state.RequestsInFlight.fetch_add(1);
  struct Leave {
    tessera::emulation::EmulatorState& state;
    ~Leave() { state.RequestsInFlight.fetch_sub(1); }
  } leave{state};
  if (state.Closing.load()) {
    buffer->Status = 1;
    return 0;
  }
  try {
    return tessera::emulation::ConvertDriverBuffer(state, *buffer);
  } catch (const std::exception& e) {
    tessera::TraceLog("*** Request failed: %s", e.what());
  } catch (...) {
    tessera::TraceLog("*** Request failed.");
  }
  buffer->Status = 1;
  return 0;
}
