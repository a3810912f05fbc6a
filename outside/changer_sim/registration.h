// The simulator's entries in the registry, made as a host adapter driver
// makes them, all volatile:
//
//   HKLM\HARDWARE\DEVICEMAP\Scsi\Scsi Port <board>          "Driver" REG_SZ
//       \Scsi Bus <bus>\Initiator Id 7
//       \Scsi Bus <bus>\Target Id <id>\Logical Unit Id <lun>
//           "Identifier"   REG_SZ      vendor, product and revision (28 characters)
//           "Type"         REG_SZ      "MediumChangerPeripheral"
//           "InquiryData"  REG_BINARY  the 36 bytes of standard INQUIRY data
//   HKLM\HARDWARE\DEVICEMAP\ChangerSim\<board>:<bus>:<id>:<lun>
//       (see raw_scsi/simulated_libraries.h)
//
// The port (board) is the description's, or else the one this library had
// before (its old entry, or the address in its state file) when that port
// is free, or else the lowest "Scsi Port N" not in the device map. A pinned
// port that is in the device map already is shared, as a real adapter
// carries many targets, when its "Driver" is the description's (ignoring
// case) and nothing is at the library's bus, target and LUN; the library
// then adds only its unit (and "Initiator Id 7" when missing) and leaves the
// port's "Driver" alone. On exit a library removes its unit; the port key
// goes with the last library on it, and only when a simulator made it.
// Old entries of this library's serial number are removed first. The choice
// and the writes happen under a machine-wide named mutex, so that
// simulators starting together take different ports; the writes (and the
// removal on exit) form one registry transaction each.
#pragma once

#include <optional>
#include <string>

#include "outside/changer_sim/description.h"
#include "raw_scsi/absl.h"

namespace tessera::changer_sim {

class Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Picks the address and writes the entries; false with *error (nothing
  // written) when the pinned port is taken and cannot be shared, or the
  // registry refuses.
  bool Register(const Description& description, const std::optional<cdbxfer::Absl>& previous,
                const std::string& socket, cdbxfer::Absl* absl, std::string* error);
  // Removes what Register wrote.
  void Unregister();

 private:
  std::optional<cdbxfer::Absl> absl_;
};

}  // namespace tessera::changer_sim
