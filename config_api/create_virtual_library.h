// CreateVirtualLibrary: carves one virtual library out of a physical tape
// library in the context's device table (PARTCFGCreateVirtualLibrary).
//
// A library is split in one pass: successive calls for it each take some of
// its remaining drives and the next run of its remaining slots; the call
// that takes the last drives and the last slots together completes the
// split. Then the library becomes VIRTUALIZED with its full drives and slots
// again, and every virtual library of it gets the library's cleaning slot as
// its own last slot. One library is split at a time. Nothing reaches the
// registry; Close saves.
#pragma once

#include <cstdint>

#include "config_api/setup_context.h"
#include "config_store/device_info.h"

namespace tessera::partcfg {

// The virtual adapter's own (initiator) SCSI id, never given to a virtual
// library.
inline constexpr std::uint16_t kInitiatorScsiId = 7;

// `request` in: NumberOfDrives, Drives and NumberOfSlots; out, on success:
// the new virtual library's record (its SerialNumber is the library's; the
// table entry has the virtual one). On failure `request` and the table are
// unchanged; the one state a failure can leave behind is a split begun for
// `device_number` (the low 16 bits are used). Codes: see partcfg.h.
std::uint32_t CreateVirtualLibrary(PartcfgState& state, std::uint32_t device_number,
                                   TesseraDeviceInfo* request);

// The lowest SCSI id, other than kInitiatorScsiId, that no virtual library of
// the table uses.
std::uint16_t AssignScsiId(const SetupContext& context);

}  // namespace tessera::partcfg
