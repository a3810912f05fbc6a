// How `tessera devices` shows the device table: a table for people and JSON
// for scripts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/device_info.h"

namespace tessera::cli {

inline constexpr std::uint16_t kTypeTapeDrive = 1;  // a sequential-access device

// "library", "flagged-library" (a tape library the changer list flags; it is
// never split), "tape-drive" (type 1), "shared" (shared or unknown device),
// "unused" (a freed device number; unused_entry.h) or "other". The table and
// the JSON show a device that a library lists among its drives as
// "tape-drive" whatever its type; the table adds the type of an "other".
std::string_view DeviceKind(const TesseraDeviceInfo& device);

// "ordinary", "virtual", "virtualized", "deleting" or "unused".
std::string_view DeviceState(const TesseraDeviceInfo& device);

// One line per device under a heading line: number, kind, state, address
// (board:bus:id:lun), drives, slots (the count; a virtual library's own
// run of physical slots in brackets; "c" and the physical slot of the
// cleaning slot; physical slots count from 1), and description, followed
// for a virtual library with a volume-tag rule by "[tags RULE]".
using VolumeTagRuleMap = std::map<std::uint16_t, std::string>;  // by device number
std::string FormatDeviceTable(const std::vector<TesseraDeviceInfo>& devices,
                              const VolumeTagRuleMap& rules = {});

// {"devices":[{...}, ...]}: one object per device with "number", "type",
// "kind", "state", "board", "bus", "scsi_id", "lun" (null for an unused
// number), "drives", "slots",
// "cleaning_slot" (the physical slot, from 1; null when none), "parent",
// "first_slot" and "last_slot" (a virtual library's own run of physical
// slots, from 1, without the shared cleaning slot; else null), "description" and,
// for a virtual library with one, "volume_tags" (its volume-tag rule). Texts are
// escaped so that any bytes give valid JSON; a newline ends it.
std::string FormatDeviceJson(const std::vector<TesseraDeviceInfo>& devices,
                             const VolumeTagRuleMap& rules = {});

// The description as a text (it need not be terminated in the record).
std::string Description(const TesseraDeviceInfo& device);

}  // namespace tessera::cli
