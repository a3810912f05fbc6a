// MOVE MEDIUM of a virtual changer.
//
// Only four kinds of move are allowed, decided on the virtual library's
// element map: slot to mail slot, mail slot to slot, slot to drive and drive
// to slot. Drive addresses are translated to the physical drives; a move
// from or to the virtual library's last slot, when the physical library has a
// cleaning slot, is a move of the shared cleaning cartridge and goes to the
// physical cleaning slot. Loading the cleaning cartridge takes the physical
// library's cleaning semaphore (waiting at most 15 minutes, without the
// Lock); unloading it gives the semaphore back, and so does a load that the
// physical changer refuses.
//
// A CommandHandler (command_handler.h), run under the virtual library's named
// mutex. Lock order: named mutex, cleaning semaphore, the physical library's
// Lock.
#pragma once

#include <cstdint>

#include "config_store/device_info.h"
#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"

namespace tessera::emulation {

enum MoveKind : std::uint32_t {
  kMoveToMailSlot = 1,
  kMoveFromMailSlot = 2,
  kMoveToDrive = 3,
  kMoveFromDrive = 4,
  kIllegalMove = 5,
};

// The kind of a move from `source` to `destination` by VL's element map.
std::uint32_t DecodeTapeMovement(const TesseraDeviceInfo& vl, std::uint16_t source,
                                 std::uint16_t destination);

// The cleaning semaphore's longest wait.
inline constexpr std::uint32_t kCleaningWaitMs = 900000;

std::uint32_t MoveMedium(EmulatorState& state, PassThroughRequest& request);

}  // namespace tessera::emulation
