// Start-up and shutdown of the emulation: CHGEMUInitialize, CHGEMUClose and
// CHGEMUIsLibraryRegular with their steps.
//
// Initialisation loads the configuration into CHGEMU's state, gives every
// entry its lock and cleaning semaphore, builds the virtual adapter's
// description, installs and starts the driver service, creates the port
// object "TESSERA_UID_0", registers the process and connects the port, whose
// workers then call the request entry. Close disconnects the port (so the
// workers end), unregisters, and gives back the locks, the table and the
// blocks.
//
// All of these run on the tape engine's thread, one at a time.
#pragma once

#include <cstdint>

#include "emulation/emulator_state.h"
#include "platform/win32_types.h"

namespace tessera::emulation {

inline constexpr char kAdapterUid[] = "TESSERA_UID_0";

DWORD Initialize(EmulatorState& state);
// Initialisation's load alone, for a host that only asks (CHGEMUIsLibraryRegular,
// the records that cannot be served): no driver service, no port, nothing
// written. 0, 1 when no library is virtualised, or the load's error. Close
// gives the table back.
DWORD LoadOnly(EmulatorState& state);
DWORD Close(EmulatorState& state);
DWORD IsLibraryRegular(EmulatorState& state, WORD device_number, WORD board, WORD bus, WORD scsi_id,
                       WORD lun);

// The steps, for tests.
DWORD InitializePortInterface(EmulatorState& state);
DWORD AttachDevicesToPort(EmulatorState& state);
DWORD CreatePortConfiguration(EmulatorState& state, DWORD key);
DWORD ConnectDevicesToAdapter(EmulatorState& state, DWORD key);

}  // namespace tessera::emulation
