// The device queries of the set-up context: GetNoOfDevices, GetDeviceInfo
// and CheckForIncompleteConfiguration. They read the table and change
// nothing.
#pragma once

#include <cstdint>

#include "config_api/setup_context.h"
#include "config_store/device_info.h"

namespace tessera::partcfg {

// *count := the number of devices in the table (0 when no table is open).
// A null `count` is ignored. Always 0.
std::uint32_t GetNoOfDevices(const PartcfgState& state, std::uint32_t* count);

// Copies the entry whose DeviceNumber is the low 16 bits of `device_number`
// to *info. 1207 when the table is empty (tested before the pointer), 1203
// when `info` is null, 1206 when no entry has that number, with *info then
// all zeros.
std::uint32_t GetDeviceInfo(const PartcfgState& state, std::uint32_t device_number,
                            TesseraDeviceInfo* info);

// *answered := 1 when the slot count of the entry whose DeviceNumber is the
// low 16 bits of `device_number` is its library's own answer to the load, 0
// when it is only the changer list's (or the device is no library). 1207
// when the table is empty, 1203 when `answered` is null, 1206 when no entry
// has that number (*answered then 0).
std::uint32_t GetSlotCountAnswered(const PartcfgState& state, std::uint32_t device_number,
                                   std::uint32_t* answered);

// 0 when some physical library has virtual libraries while its own split is
// still under way (it is still an ordinary library); else 1.
std::uint32_t CheckForIncompleteConfiguration(const PartcfgState& state);

}  // namespace tessera::partcfg
