// How `tessera devices` shows the device table: a table for people and JSON
// for scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config_store/device_info.h"

namespace tessera::cli {

// "library", "flagged-library" (a tape library the changer list flags; it is
// never split), "shared" (shared or unknown device) or "other".
std::string_view DeviceKind(const TesseraDeviceInfo& device);

// "ordinary", "virtual", "virtualized" or "deleting".
std::string_view DeviceState(const TesseraDeviceInfo& device);

// One line per device under a heading line: number, kind, state, address
// (board:bus:id:lun), drives, slots (a virtual library's run in brackets,
// counted from the library's first slot; "c" marks the cleaning slot), and
// description.
std::string FormatDeviceTable(const std::vector<TesseraDeviceInfo>& devices);

// {"devices":[{...}, ...]}: one object per device with "number", "type",
// "kind", "state", "board", "bus", "scsi_id", "lun", "drives", "slots",
// "cleaning_slot" (null when none), "parent", "first_slot" and "last_slot"
// (numbers for virtual libraries, else null) and "description". Texts are
// escaped so that any bytes give valid JSON; a newline ends it.
std::string FormatDeviceJson(const std::vector<TesseraDeviceInfo>& devices);

// The description as a text (it need not be terminated in the record).
std::string Description(const TesseraDeviceInfo& device);

}  // namespace tessera::cli
