// MOVE MEDIUM and EXCHANGE MEDIUM of a virtual changer.
//
// A move goes between any two of the virtual library's own slots, mail slots
// and drives (the physical library refuses what it cannot do); an address
// outside them, or the picker, gets ILLEGAL REQUEST, INVALID ELEMENT ADDRESS
// and nothing is sent. Drive addresses are translated to the physical
// drives; the virtual library's last slot, when the physical library has a
// cleaning slot, stands for that shared slot.
//
// The shared cleaning slot only ever holds the cleaning cartridge. A load
// from it takes the physical library's cleaning semaphore (waiting at most
// 15 minutes, without the Lock) and remembers the drive; the cartridge
// leaves that drive only for the cleaning slot, and the move that brings it
// back gives the semaphore back, once. The slot takes nothing else but a new
// cleaning cartridge from a mail slot while no drive holds one: anything
// else gets DESTINATION FULL (5/3B/0D) when the slot is full, else INVALID
// ELEMENT ADDRESS. A load from the empty cleaning slot while no drive holds
// the cartridge gets SOURCE EMPTY (5/3B/0E) at once. A refused load gives the
// semaphore back.
//
// CommandHandlers (command_handler.h), run under the virtual library's named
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
  kMoveStorageToStorage = 6,
  kMoveMailSlotToMailSlot = 7,
  kMoveMailSlotToDrive = 8,
  kMoveDriveToMailSlot = 9,
  kMoveDriveToDrive = 10,
};

// The kind of a move from `source` to `destination` by VL's element map.
std::uint32_t DecodeTapeMovement(const TesseraDeviceInfo& vl, std::uint16_t source,
                                 std::uint16_t destination);

// The cleaning semaphore's longest wait.
inline constexpr std::uint32_t kCleaningWaitMs = 900000;

std::uint32_t MoveMedium(EmulatorState& state, PassThroughRequest& request);

// EXCHANGE MEDIUM, translated like MOVE MEDIUM; an exchange that touches the
// cleaning slot or the drive holding the cleaning cartridge is refused.
std::uint32_t ExchangeMedium(EmulatorState& state, PassThroughRequest& request);

}  // namespace tessera::emulation
