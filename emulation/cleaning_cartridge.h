// Telling the shared cleaning cartridge from data cartridges.
//
// Only the cleaning cartridge enters a physical library's cleaning slot, and
// it never goes into an ordinary slot: otherwise a data cartridge of one
// virtual library would reach the others through the slot they all share.
// The emulation knows the cartridge by what the library reports of the
// element that holds it, by the first of these rules that applies:
//
//   1. medium type  the element descriptor's MEDIUM TYPE (byte 9, bits 0-2)
//                   where the library reports one (not 0): 2 is a cleaning
//                   cartridge, anything else is not;
//   2. volume tag   else its primary volume tag, where the library reports
//                   one: the usual "CLN" prefix of cleaning cartridges, or
//                   the tag of the cartridge that stood in the cleaning slot
//                   when the emulation started;
//   3. tracked      else (neither reported) the places the emulation itself
//                   moved the cleaning cartridge to: the drive it loaded it
//                   into (DeviceRunTime::CleaningDrive), the mail slot it
//                   exported it to (CleaningMailSlot).
//
// Thread safety: every function runs under the physical library's Lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "emulation/command_handler.h"
#include "emulation/emulator_state.h"
#include "platform/thread_annotations.h"

namespace tessera::emulation {

// What the library reports of one element.
struct ElementReport {
  bool full = false;
  std::uint8_t medium_type = 0;  // 0: not reported
  std::string volume_tag;        // trailing blanks cut; empty: none reported
  // IMPEXP of a mail slot: the operator put the cartridge there.
  bool operator_placed = false;
  // The element it last came from, when the library says (SVALID).
  std::optional<std::uint16_t> source;
};

// The status of the physical element at `address` of `type`, with its volume
// tag when the library reports tags (a library that refuses them is asked
// without, from then on). Nothing when the library does not answer; its
// failure is noted as NoteUnreportedFailure notes it.
std::optional<ElementReport> ReadElement(EmulatorState& state, const ParentLibrary& parent,
                                         std::uint8_t type, std::uint16_t address)
    REQUIRES(parent.run_time->Lock);

enum class Cartridge { kNone, kCleaning, kData };

// What the element at `address` of `type` holds, by the rules above: read
// from the library, or, when it does not answer, by the places tracked.
Cartridge CartridgeAt(EmulatorState& state, const ParentLibrary& parent, std::uint8_t type,
                      std::uint16_t address) REQUIRES(parent.run_time->Lock);

// The rules applied to a report of the element at `address`.
Cartridge Classify(const ParentLibrary& parent, const ElementReport& report,
                   std::uint16_t address) REQUIRES(parent.run_time->Lock);

// Start-up, once per physical library with a cleaning slot: the volume tag
// of the cartridge in the cleaning slot; when the slot is empty, where an
// earlier run left the cleaning cartridge (a drive: the cleaning semaphore
// is then taken, as if this run had loaded it; or a mail slot).
void LearnCleaningCartridge(EmulatorState& state, const ParentLibrary& parent)
    REQUIRES(parent.run_time->Lock);

}  // namespace tessera::emulation
