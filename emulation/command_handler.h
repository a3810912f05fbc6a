// What every command handler shares: the shape of a handler, finding the
// physical library behind the request, and the traces around a command.
//
// A handler takes the state and the request and returns a 32-bit result: 0
// for success, else nonzero with a SCSI status in the low byte (or 1 when the
// library was not found). It sets the request's ScsiStatus and, on failure,
// its sense.
#pragma once

#include <cstdint>

#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"
#include "emulation/physical_changer.h"
#include "emulation/sense_data.h"
#include "platform/thread_annotations.h"

namespace tessera::emulation {

using CommandHandler = std::uint32_t (*)(EmulatorState& state, PassThroughRequest& request);

// The physical library of a request's virtual library.
struct ParentLibrary {
  Absl absl;
  std::uint32_t index = 0;
  // The table entry; its element map is read and written only under Lock.
  TesseraDeviceInfo* entry = nullptr;
  DeviceRunTime* run_time = nullptr;
  PhysicalChanger* changer = nullptr;
};

// Finds the request's physical library with FindParentLibrary. When there is
// none (or no lock or changer for it), answers the request as the handlers
// do for a missing library: the fixed hardware-error sense, ScsiStatus 2,
// and returns false; the caller returns 1.
bool FindParentOrFail(EmulatorState& state, PassThroughRequest& request, const char* handler,
                      ParentLibrary* parent);

// Clears the sense-key specific bytes (15-17, SKSV with them) of the
// request's sense: for a failure of a command the emulation made in place of
// the host's, whose field pointer would name bytes the host never sent.
void ClearFieldPointer(PassThroughRequest& request);

// Sets ScsiStatus to CHECK CONDITION and writes `sense`.
void FailWithSense(PassThroughRequest& request, const FixedSense& sense);

// After a raw command: ScsiStatus := low byte of `result`; on failure the
// changer's sense through ConvertErrorToSense. A unit attention of the
// physical library (its elements may have changed) is reported to this host
// as 6/28/00, kept for every sibling virtual library's host, and makes the
// element maps be read again before their next use. Returns `result`.
std::uint32_t FinishRawCommand(EmulatorState& state, PassThroughRequest& request,
                               const char* handler, const ParentLibrary& parent,
                               std::uint32_t result) REQUIRES(parent.run_time->Lock);

// After a physical command of the emulation's own whose failure no host
// sees: fetches its sense so that a unit attention is not lost (the maps are
// read again, and every virtual library's host is told 6/28/00). Returns the
// sense key of the failure, 0 when the library gave no fixed-format sense.
std::uint8_t NoteUnreportedFailure(EmulatorState& state, const ParentLibrary& parent)
    REQUIRES(parent.run_time->Lock);

// Answers `request` with CHECK CONDITION and `sense`, traces its returned
// line and returns kStatusCheckCondition: a command the emulation refuses
// without sending anything.
std::uint32_t Refuse(PassThroughRequest& request, const char* handler, const FixedSense& sense);

// Keeps `sense` as a unit attention for the host of every virtual library of
// the physical library at table index `parent`, except the one at index
// `except` (kNoEntry for none).
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
void PostUnitAttention(EmulatorState& state, std::uint32_t parent, std::uint32_t except,
                       const FixedSense& sense);

// "*** Calling %s for UBSL[ %s %d %d %d ]"
void TraceCalling(const char* handler, const PassThroughRequest& request);
// "*** %s for UBSL [ %s %d %d %d ] returned Status %d"
void TraceReturned(const char* handler, const PassThroughRequest& request, std::uint32_t result);

// Big-endian fields of CDBs and answers.
inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetU24(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutU24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}

}  // namespace tessera::emulation
