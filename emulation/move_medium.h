// MOVE MEDIUM and EXCHANGE MEDIUM of a virtual changer.
//
// A move goes between any two of the virtual library's own slots, mail slots
// and drives (the physical library refuses what it cannot do); an address
// outside them, or the picker, gets ILLEGAL REQUEST, INVALID ELEMENT ADDRESS
// and nothing is sent. Drive addresses are translated to the physical
// drives; the virtual library's last slot, when the physical library has a
// cleaning slot, stands for that shared slot.
//
// The shared cleaning slot only ever holds the cleaning cartridge, known by
// what the library reports of it (cleaning_cartridge.h), and the cartridge
// never goes into an ordinary slot. It leaves its slot for a drive or a mail
// slot; a load into a drive (from its slot or a mail slot) takes the
// physical library's cleaning semaphore and remembers the drive; the
// cartridge leaves that drive only for the cleaning slot, and the move that
// brings it back gives the semaphore back, once. From a mail slot it may go
// back to its slot, into a drive or to another mail slot. Refusals: the
// cleaning slot full, DESTINATION FULL (5/3B/0D); nothing in the source,
// SOURCE EMPTY (5/3B/0E); anything else, INVALID ELEMENT ADDRESS (5/21/01).
// A load from the empty cleaning slot while no drive holds the cartridge
// gets SOURCE EMPTY at once. A refused load gives the semaphore back.
//
// A load of the cleaning cartridge while another drive holds it waits for
// it without the Lock and without the virtual library's named mutex (its
// questions are answered meanwhile; its later moves wait in its command
// queue), at most 15 minutes and never past the moment its host's time-out
// leaves for the answer (PassThroughRequest::AnswerBy). A wait that ends so
// gets NOT READY, OPERATION IN PROGRESS (2/04/07), and nothing of it is done
// later, also when the cartridge comes back at that very moment.
//
// CommandHandlers (command_handler.h), run in the virtual library's command
// queue and under its named mutex. Lock order: the queue's turn, named
// mutex, cleaning semaphore (the named mutex given up while waiting for it),
// the physical library's Lock.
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
// cleaning slot, the drive holding the cleaning cartridge or a mail slot
// holding it is refused.
std::uint32_t ExchangeMedium(EmulatorState& state, PassThroughRequest& request);

}  // namespace tessera::emulation
