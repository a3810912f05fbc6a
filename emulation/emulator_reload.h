// Presenting the configuration anew while serving (CHGEMUReload), so that
// only what changed changes.
//
// The registry's configuration is loaded into a new EmulatorState beside the
// served one. Each of its table entries that stands for something the served
// configuration has too shares that one's run-time objects:
//   - a physical library (same address) keeps its Lock, its cleaning
//     semaphore and what the emulation knows of its cleaning cartridge;
//   - a virtual library whose definition is unchanged (the same target, the
//     same physical library, drives, slot run, cleaning slot, serial number
//     and description, and the same element map as a host reads it) keeps
//     its pending sense and unit attention, PREVENT, command queue and named
//     mutex: its host sees no break, no reset and no new unit attention.
// A changed virtual library gets new ones with a power-on unit attention,
// and its first commands wait, bounded, while commands of what it was still
// run; a new one comes with a power-on unit attention; a removed one
// finishes its commands in the configuration they began in and is then an
// empty target.
//
// The element maps are copied from the served configuration where nothing of
// a physical library changed, and read anew from a library whose virtual
// libraries did. Then the adapter description is made, PORTLINK presents
// the new devices on the connected port (RDCReconfigureRemoteDevicePortObject:
// device map entries and workers, the host side untouched), and only then is
// the new configuration served (ServeChgemuState). A failure before that
// leaves the served configuration serving as it was.
//
// Runs on the tape engine's thread, as the start-up and the close do.
#pragma once

#include <memory>

#include "emulation/emulator_state.h"
#include "platform/win32_types.h"

namespace tessera::emulation {

// A configuration whose virtual libraries cannot all be presented: more
// devices than the driver takes for a port (its MaxDevicesControlled).
inline constexpr DWORD kReloadRefusedByDriver = 1816;

// Serves the registry's configuration in place of `served`, which must be
// the served one. 0 when the new configuration is served; 1 when it has no
// virtual library (the port is then closed, as at a close); otherwise the
// reason it cannot be served (a load error, kReloadRefusedByDriver, the
// driver's or PORTLINK's error), with `served` still serving. When nothing
// is served yet, it is a start-up (Initialize).
DWORD Reload(const std::shared_ptr<EmulatorState>& served);

}  // namespace tessera::emulation
