#include "emulation/request_entry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "config_store/trace_log.h"
#include "emulation/command_handler.h"
#include "emulation/device_lookup.h"
#include "emulation/element_commands.h"
#include "emulation/forwarded_commands.h"
#include "emulation/host_state_commands.h"
#include "emulation/mode_pages.h"
#include "emulation/move_medium.h"
#include "emulation/read_element_status.h"
#include "emulation/virtual_library_lock.h"
#include "platform/clock.h"

namespace tessera::emulation {
namespace {

struct Command {
  std::uint8_t OperationCode;
  const char* Trace;
  bool NamedMutex;
  // Changes the library's state: not started once its host stopped waiting.
  bool ChangesState;
  // Runs in the virtual library's command queue, in the order of arrival.
  bool Queued;
  CommandHandler Handler;
};

constexpr Command kCommands[] = {
    // Answered without the named mutex: never behind another command.
    {0x00, "*** [ SCSI_TUR ] ", false, false, false, TestUnitReady},
    {0x03, "*** [ SCSI_REQUEST_SENSE ] ", false, false, false, RequestSense},
    {0x07, "*** [ SCSI_INITIALIZE_ELEMENT_STATUS ] ", true, true, true, InitElementStatus},
    {0x12, "*** [ SCSI_INQUIRY ] ", false, false, false, ScsiInquiry},
    {0x15, "*** [ SCSI_MODE_SELECT ] ", false, true, false, ModeSelect},
    {0x1A, "*** [ SCSI_MODE_SENSE ] ", false, false, false, ModeSense},
    {0x1E, "*** [ SCSI_PREVENT_ALLOW_MEDIUM_REMOVAL ] ", true, false, false,
     PreventAllowMediumRemoval},
    {0x2B, "*** [ SCSI_POSITION_TO_ELEMENT ] ", true, false, true, PositionToElement},
    {0x4D, "*** [ SCSI_LOG_SENSE ] ", false, false, false, LogSense},
    {0x5A, "*** [ SCSI_MODE_SENSE_10 ] ", false, false, false, ModeSense10},
    {0xA0, "*** [ SCSI_REPORT_LUNS ] ", false, false, false, ReportLuns},
    {0xA5, "*** [ SCSI_MOVE_MEDIUM ] ", true, true, true, MoveMedium},
    {0xA6, "*** [ SCSI_EXCHANGE_MEDIUM ] ", true, true, true, ExchangeMedium},
    {0xB8, "*** [ SCSI_READ_ELEMENT_STATUS ] ", true, false, false, ReadElementStatus},
    {0xE7, "*** [ SCSI_INITIALIZE_ELEMENT_STATUS_WITH_RANGE ] ", true, true, true,
     InitElementStatusWithRange},
};

constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kReportLuns = 0xA0;

const Command* FindCommand(std::uint8_t operation_code) {
  for (const Command& c : kCommands) {
    if (c.OperationCode == operation_code) return &c;
  }
  return nullptr;
}

// A logical unit that is not there: INQUIRY data with peripheral qualifier 3
// and device type 0x1F, REQUEST SENSE data LOGICAL UNIT NOT SUPPORTED, and
// that as CHECK CONDITION for every other command.
std::uint32_t AnswerNoLogicalUnit(PassThroughRequest& request) {
  if (request.operation_code() == kRequestSense) {
    // REQUEST SENSE itself succeeds and tells why.
    const FixedSense sense = LunNotSupportedSense();
    // REQUEST SENSE carries its allocation length in CDB byte 4, INQUIRY in bytes 3 and 4. In both
    // branches the smaller of host area and answer is copied and the same number is reported as
    // transferred.
    const auto host = request.DataIn(request.cdb()[4]);
    std::copy_n(sense.begin(), std::min(host.size(), sense.size()), host.begin());
    request.set_transferred(std::min(host.size(), sense.size()));
    request.set_scsi_status(kStatusGood);
    return 0;
  }
  if (request.operation_code() != kInquiry) {
    FailWithSense(request, LunNotSupportedSense());
    return kStatusCheckCondition;
  }
  // Byte 0 is qualifier 3 in the top three bits plus type 0x1F: 0x60 + 0x1F = 0x7F. Byte 4 counts
  // the bytes that follow it, 36 - 5 = 31, so it must change with the array size. The bytes not
  // listed are zero.
  std::uint8_t data[36] = {0x7F, 0x00, 0x05, 0x02, 31};
  const auto host = request.DataIn(GetU16(request.cdb() + 3));
  std::copy_n(data, std::min(host.size(), sizeof data), host.begin());
  request.set_transferred(std::min(host.size(), sizeof data));
  request.set_scsi_status(kStatusGood);
  return 0;
}

// The pending unit attention of the virtual library at `index`, taken.
std::optional<FixedSense> TakeUnitAttention(EmulatorState& state, std::uint32_t index) {
  DeviceRunTime* rt = RunTimeOf(state, index);
  if (rt == nullptr) return std::nullopt;
  platform::CriticalSectionLock hold(rt->HostLock);
  // Reading and clearing happen in one step under the lock, so of two workers serving the same
  // library only one reports the attention.
  return std::exchange(rt->UnitAttention, std::nullopt);
}

// How long a command of a virtual library that a reload changed waits for
// the commands of what it was before (at the machine's time scale; the
// host's own time-out bounds it too).
constexpr DWORD kFormerCommandsWaitMs = 30000;

// The request counted as its virtual library's for its life; the first
// commands of a library that a reload changed wait, bounded, while commands
// of what it was still run, so that its old and its new definition do not
// act on the library at once.
class LibraryRequest {
 public:
  LibraryRequest(DeviceRunTime* rt, const PassThroughRequest& request) : rt_(rt) {
    if (rt_ == nullptr) return;
    rt_->Requests.fetch_add(1);
    const std::shared_ptr<DeviceRunTime> before = rt_->Before.lock();
    if (!before || before->Requests.load() == 0) return;
    auto until = std::chrono::steady_clock::now() + platform::ScaledWait(kFormerCommandsWaitMs);
    if (const auto answer_by = request.AnswerBy()) until = std::min(until, *answer_by);
    TraceLog("*** The virtual library changed: waiting for the commands of what it was.");
    while (before->Requests.load() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TraceLog(before->Requests.load() == 0 ? "*** Its former commands have ended."
                                          : "*** Its former commands still run; going on.");
  }
  ~LibraryRequest() {
    if (rt_ != nullptr) rt_->Requests.fetch_sub(1);
  }
  LibraryRequest(const LibraryRequest&) = delete;
  LibraryRequest& operator=(const LibraryRequest&) = delete;

 private:
  DeviceRunTime* rt_;
};

// Keeps the sense of a failed command for REQUEST SENSE when the host took
// no autosense; any other outcome ends the sense of the command before.
void KeepSenseForHost(EmulatorState& state, std::uint32_t index,
                      const PassThroughRequest& request) {
  DeviceRunTime* rt = RunTimeOf(state, index);
  if (rt == nullptr) return;
  platform::CriticalSectionLock hold(rt->HostLock);
  // A sense area even one byte shorter than kFixedSenseSize counts as not taken, because the host
  // then lacks part of the sense.
  if (request.scsi_status() == kStatusCheckCondition && request.sense().size() < kFixedSenseSize) {
    rt->PendingSense = request.last_sense();
  } else {
    rt->PendingSense.reset();
  }
}

std::uint32_t RunHandler(EmulatorState& state, PassThroughRequest& request,
                         const Command& command) {
  // For a NamedMutex command this runs with the lock already held, so time spent waiting for the
  // lock counts against the deadline. Commands that change nothing run however late they are.
  if (command.ChangesState && request.DeadlinePassed()) {
    // The host no longer waits for the answer: the library is left alone.
    TraceLog("*** Request deadline passed; command 0x%02X for UBSL[ %s %d %d %d ] not started.",
             command.OperationCode, request.uid().c_str(), request.path_id(), request.target_id(),
             request.lun());
    FailWithSense(request, AbortedCommandSense());
    return kDeadlinePassedStatus;
  }
  return command.Handler(state, request);
}

std::uint32_t RunLocked(EmulatorState& state, PassThroughRequest& request, const Command& command) {
  ScopedVirtualLibraryLock lock(state, request);
  request.set_library_lock(&lock);
  const std::uint32_t result = RunHandler(state, request, command);
  request.set_library_lock(nullptr);
  return result;
}

// A state-changing command of the virtual library at `index`: after the
// library's earlier ones, as long as its host waits for it.
std::uint32_t RunQueued(EmulatorState& state, PassThroughRequest& request, const Command& command,
                        std::uint32_t index) {
  DeviceRunTime* rt = RunTimeOf(state, index);
  if (rt == nullptr) return RunLocked(state, request, command);
  QueuedCommand queued(rt->Commands);
  if (!queued.joined()) {
    // As a changer whose command queue is full.
    TraceLog("*** Command queue of UBSL[ %s %d %d %d ] full; command 0x%02X answered BUSY.",
             request.uid().c_str(), request.path_id(), request.target_id(), request.lun(),
             command.OperationCode);
    request.set_scsi_status(kStatusBusy);
    return kStatusBusy;
  }
  if (!queued.AwaitTurn(request.AnswerBy())) {
    TraceLog("*** Command 0x%02X for UBSL[ %s %d %d %d ] waited behind the library's earlier "
             "commands until its host's time-out; not started.",
             command.OperationCode, request.uid().c_str(), request.path_id(), request.target_id(),
             request.lun());
    FailWithSense(request, OperationInProgressSense());
    return kStatusCheckCondition;
  }
  return RunLocked(state, request, command);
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

  std::uint32_t index = 0;
  const UbslKey key{request.uid(), request.path_id(), request.target_id(), request.lun()};
  if (CHGEMUGetCorrectTesseraDeviceNumber(state, key, &index) != 0) {
    UbslKey lun0 = key;
    lun0.Lun = 0;
    if (key.Lun != 0 && CHGEMUGetCorrectTesseraDeviceNumber(state, lun0, &index) == 0) {
      TraceLog("*** No logical unit %d at this target.", key.Lun);
      return AnswerNoLogicalUnit(request);
    }
    // As an empty target of a real adapter: nothing answers the selection.
    TraceLog("*** No virtual library at this target: no device.");
    request.set_scsi_status(kStatusGood);
    return kNoDeviceStatus;
  }

  const LibraryRequest counted(RunTimeOf(state, index), request);
  // As SPC-3 has it, INQUIRY, REPORT LUNS and REQUEST SENSE do not report a
  // unit attention.
  if (command->OperationCode != kInquiry && command->OperationCode != kRequestSense &&
      command->OperationCode != kReportLuns) {
    if (const auto attention = TakeUnitAttention(state, index)) {
      TraceLog("*** Reporting a unit attention to the host.");
      FailWithSense(request, *attention);
      KeepSenseForHost(state, index, request);
      return kStatusCheckCondition;
    }
  }

  std::uint32_t result;
  if (command->Queued) {
    result = RunQueued(state, request, *command, index);
  } else if (!command->NamedMutex) {
    result = RunHandler(state, request, *command);
  } else {
    result = RunLocked(state, request, *command);
  }
  if (command->OperationCode != kRequestSense) KeepSenseForHost(state, index, request);
  return result;
}

std::uint32_t PassThroughDispatch(EmulatorState& state, DriverBuffer& buffer) {
  PassThroughRequest request(buffer);
  std::uint32_t result;
  // Checked ahead of CommandDispatch, so an unknown code is refused with sense even while the
  // emulation is inactive, and ReturnedLength stays as the caller set it.
  if (FindCommand(request.operation_code()) == nullptr) {
    FailWithSense(request, InvalidOperationCodeSense());
    result = 1;
  } else {
    result = CommandDispatch(state, request);
    if (result != kNoDeviceStatus) {
      buffer.ReturnedLength = result == 0 ? buffer.InBufferLength : kFailedReturnedLength;
    }
  }
  request.Finish();
  return result;
}

std::uint32_t IoControlDispatch(EmulatorState& state, DriverBuffer& buffer) {
  switch (buffer.IoControlCode) {
    case IOCTL_SCSI_GET_INQUIRY_DATA:
      TraceLog("*** [ IOCTL_SCSI_GET_INQUIRY_DATA ]");
      // This configuration's own copy: a reload makes the next one's.
      if (state.HasBusInfo) {
        std::memcpy(buffer.IoBuffer, state.BusInfo.data(), kInquiryDataAnswerSize);
        buffer.ReturnedLength = kInquiryDataAnswerSize;
      } else if (state.PortConfig && state.PortConfig->AdapterBusInfo != nullptr) {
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
  // One byte longer than the field and zero-filled, so %s finds an end even when the UID fills the
  // whole field.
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
  // The configuration served now, kept to the request's end whatever a
  // reload serves meanwhile.
  const std::shared_ptr<tessera::emulation::EmulatorState> served =
      tessera::emulation::ServedChgemuState();
  tessera::emulation::EmulatorState& state = *served;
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
