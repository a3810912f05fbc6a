// Who may touch a mail slot while it holds a cartridge.
//
// The mail slots are shared by every virtual library of a physical library,
// but a cartridge in one belongs to one of them at most:
//   - a cartridge a virtual library exports is that library's until the
//     operator takes it out (the library then reports the slot empty, or
//     full with IMPEXP set: the operator put another one in);
//   - a cartridge the operator put in belongs at once to the first virtual
//     library (in table order) whose volume-tag rule its primary tag falls
//     under (config_store/volume_tag_rules.h), else to none: any virtual
//     library may move it, and it is then out of the mail slot.
// The shared cleaning cartridge of a library with a cleaning slot
// (cleaning_cartridge.h) is never owned: it belongs to every virtual library
// of its physical library, which all see it and may bring it home; the
// cleaning-cartridge rules alone say where it may go.
// What a virtual library exported is recorded (DeviceRunTime::MailSlotOwners)
// when its move succeeds. A full mail slot without a record, as after a
// start of the engine, gets its owner from what the library reports: a
// cartridge the transport put there (IMPEXP 0) whose source is one virtual
// library's own slot is that library's; otherwise the tag rules decide. So
// ownership survives a restart without being stored.
//
// The other virtual libraries see such a slot as a partitioned library shows
// a slot it may not touch: full, ACCESS 0, without volume tag, medium type
// or source; their moves from it are refused with ILLEGAL REQUEST, MEDIUM
// MAGAZINE NOT ACCESSIBLE (5/3B/11), to it with MEDIUM DESTINATION ELEMENT
// FULL (5/3B/0D), before anything is sent.
//
// Thread safety: everything runs under the physical library's Lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emulation/cleaning_cartridge.h"
#include "emulation/command_handler.h"
#include "emulation/element_status.h"
#include "emulation/sense_data.h"
#include "emulation/virtual_elements.h"

namespace tessera::emulation {

// The device number of the virtual library that owns the cartridge in the
// physical mail slot `address`, as `report` shows the slot now; nothing when
// the slot is empty or its cartridge is free. Forgets the record of a slot
// found empty or refilled by the operator, and records an owner found.
std::optional<std::uint16_t> MailSlotOwner(EmulatorState& state, const ParentLibrary& parent,
                                           std::uint16_t address, const ElementReport& report)
    REQUIRES(parent.run_time->Lock);

// The mail-slot descriptors of `pages` (physical addresses and sources, as
// the library gave them) as the virtual library `own` may see them: slots
// another owns are hidden as described above.
void ApplyMailSlotOwners(EmulatorState& state, const ParentLibrary& parent, std::uint16_t own,
                         std::vector<ElementStatusPage>* pages) REQUIRES(parent.run_time->Lock);

// The refusal of a move by the virtual library `own` from `from` to `to`
// that touches a mail slot another owns; nothing when it may go ahead.
std::optional<FixedSense> MailSlotRefusal(EmulatorState& state, const ParentLibrary& parent,
                                          std::uint16_t own, const VirtualElement& from,
                                          const VirtualElement& to)
    REQUIRES(parent.run_time->Lock);

// After a move by `own` that succeeded: a cartridge put in a mail slot is
// its; a mail slot emptied is nobody's.
void FollowMailSlots(DeviceRunTime& physical, std::uint16_t own, const VirtualElement& from,
                     const VirtualElement& to) REQUIRES(physical.Lock);

// ILLEGAL REQUEST, MEDIUM MAGAZINE NOT ACCESSIBLE (5/3B/11).
inline FixedSense ElementNotAccessibleSense() {
  return MakeFixedSense(kSenseKeyIllegalRequest, 0x3B, 0x11);
}

}  // namespace tessera::emulation
