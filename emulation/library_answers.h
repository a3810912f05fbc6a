// What a virtual library's questions are answered from, so that TEST UNIT
// READY, INQUIRY, REPORT LUNS and REQUEST SENSE never wait behind another
// virtual library's command at the physical library:
//   - readiness: kept from the outcome of every command the library
//     carried out (GOOD: ready; NOT READY: that sense, until a command
//     succeeds); TEST UNIT READY asks the library itself only while it is
//     not known to be ready;
//   - INQUIRY: the library's answers (standard data, each page offered),
//     read from the library at the first INQUIRY of any of its virtual
//     libraries that asks for it, kept per physical library, and read again
//     after the library's unit attention (a reset may have changed its
//     firmware).
// Questions whose answer would tell one virtual library about another (the
// library's move counters in LOG SENSE page 0x30 and INQUIRY page 0xCC,
// READ BUFFER's serial number and counter) are not offered.
//
// Thread safety: DeviceRunTime::AnswerLock, held only for the copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emulation/command_handler.h"
#include "emulation/emulator_state.h"
#include "emulation/sense_data.h"

namespace tessera::emulation {

// After a command to the library: `result` 0 (ready) or its failure with
// `sense` (fixed format); NOT READY is kept, anything else leaves the
// readiness known as ready. A unit attention forgets the INQUIRY answers.
void NoteLibraryOutcome(DeviceRunTime& physical, std::uint32_t result,
                        std::span<const std::uint8_t> sense);

// Nothing when readiness is unknown or the library is not ready (then
// *not_ready holds the sense), else true.
bool KnownReady(DeviceRunTime& physical, std::optional<FixedSense>* not_ready);

// INQUIRY answers kept under `key` (EVPD << 8 | page code).
std::optional<std::vector<std::uint8_t>> KeptInquiry(DeviceRunTime& physical, std::uint16_t key);
void KeepInquiry(DeviceRunTime& physical, std::uint16_t key, std::span<const std::uint8_t> answer);

// The whole standard INQUIRY data read from the library, whatever the
// host's allocation, so that the kept answer serves any later one.
inline constexpr std::size_t kStandardInquiryBytes = 255;

}  // namespace tessera::emulation
