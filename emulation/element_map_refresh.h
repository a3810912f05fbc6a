// Keeping the element maps current without waiting for a host's MODE SENSE:
// they are read from the physical library at start-up and again before the
// first command that needs them after the physical library reported a unit
// attention (its elements may have changed).
//
// Thread safety: EnsureElementMaps runs under the physical library's Lock;
// PrepareVirtualLibraries runs on the start-up thread before any request.
#pragma once

#include <cstdint>

#include "emulation/command_handler.h"
#include "emulation/emulator_state.h"
#include "platform/thread_annotations.h"

namespace tessera::emulation {

// When the maps of `parent` and its virtual libraries are not current, reads
// the element address assignment page from the physical library and rebuilds
// them. A library that does not answer leaves the maps as they were (the
// stored records' or the last ones read); they are tried again next time.
// 0 when the maps are current.
std::uint32_t EnsureElementMaps(EmulatorState& state, const ParentLibrary& parent)
    REQUIRES(parent.run_time->Lock);

// After ParseParentElementMap: fills the map of every virtual library of
// `parent` and marks the maps current.
void FillAllVirtualElementMaps(EmulatorState& state, const ParentLibrary& parent)
    REQUIRES(parent.run_time->Lock);

// Start-up: the element maps of every split physical library, what the
// emulation needs to know of its cleaning cartridge (LearnCleaningCartridge),
// and a power-on unit attention (6/29/00) for the host of every virtual
// library.
void PrepareVirtualLibraries(EmulatorState& state);

}  // namespace tessera::emulation
