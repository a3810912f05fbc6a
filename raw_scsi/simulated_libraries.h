// Which device addresses of this machine are simulated libraries.
//
// Each running changer-sim lists itself under a volatile registry key, so
// the list vanishes with the machine's boot:
//
//   HKLM\HARDWARE\DEVICEMAP\ChangerSim\<board>:<bus>:<id>:<lun>
//       "Socket"     REG_SZ     path of the simulator's Unix socket
//       "Serial"     REG_SZ     the library's serial number
//       "ProcessId"  REG_DWORD  the simulator's process id
//       "PortOwner"  REG_DWORD  1 when the "Scsi Port <board>" key is the
//                               simulators' to remove (0: an adapter's
//                               that the simulator only stands behind)
//
// The raw library sends commands for a listed address to its socket; every
// other address goes to the SCSI generic driver. A simulator killed without
// cleaning up leaves its entry; the next simulator of the same serial number
// takes it over.
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32_types.h"
#include "raw_scsi/absl.h"

namespace tessera::cdbxfer {

inline constexpr char kSimulatedLibrariesKey[] = "HARDWARE\\DEVICEMAP\\ChangerSim";

struct SimulatedLibrary {
  Absl absl;
  std::string socket;
  std::string serial;
  DWORD process_id = 0;
  // Read as 1 when the value is missing.
  bool port_owner = true;
};

// The entry for `absl`, or nullopt when it is not listed (or unreadable).
std::optional<SimulatedLibrary> FindSimulatedLibrary(const Absl& absl);
// Every readable entry, in key order.
std::vector<SimulatedLibrary> ListSimulatedLibraries();
// Creates or replaces the entry; a Win32 error when the registry refuses.
// Call it inside a registry transaction so that readers never see an entry
// without its socket.
DWORD RegisterSimulatedLibrary(const SimulatedLibrary& library);
// Removes the entry; ERROR_SUCCESS also when it was not there.
DWORD UnregisterSimulatedLibrary(const Absl& absl);

}  // namespace tessera::cdbxfer
