// The board (SCSI port number) of the virtual adapter, as the virtual
// libraries' addresses must name it: the port whose "Driver" in the device
// map begins with "QXShared" when the adapter is registered (and no kernel
// SCSI host has that number), else the lowest port number above every kernel
// SCSI host without a "HARDWARE\DEVICEMAP\Scsi\Scsi Port %d" key, which is
// the one the driver takes. Unlike a count of the adapters, this never names
// a physical adapter, however adapters come and go.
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

// Once the virtual adapter is registered: gives the table's virtual libraries
// its board and rewrites each one's device section whose address names
// another board, so that the tape engine and the tools, which read the
// sections, find the virtual libraries where they are. The number of
// sections rewritten; 0 when the adapter's board cannot be read.
std::uint32_t WriteVirtualLibraryBoards(DeviceTable* table);

}  // namespace tessera
