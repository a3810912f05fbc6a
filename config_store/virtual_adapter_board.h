// The board (SCSI port number) of the virtual adapter, as the virtual
// libraries' addresses must name it: the port whose "Driver" in the device
// map begins with "QXShared" when the adapter is registered, else the
// lowest port number without a "HARDWARE\DEVICEMAP\Scsi\Scsi Port %d" key,
// which is the one the driver takes. Unlike a count of the adapters, this
// never names a physical adapter, however adapters come and go.
//
// Keeps no state; reads the registry on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>

#include "config_store/device_info.h"

namespace tessera {

// Nothing when the device map cannot be read.
std::optional<std::uint16_t> VirtualAdapterBoard();

// Gives every virtual library of the table the virtual adapter's board, so
// that the next save writes it into their sections and records. The number
// of entries changed.
std::uint32_t AlignVirtualLibraryBoards(DeviceTable* table, std::uint16_t board);

}  // namespace tessera
