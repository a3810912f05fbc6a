// The open configuration context's devices, as the `tessera` commands read
// and name them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config_store/device_info.h"

namespace tessera::cli {

// Every device of the open context, in device number order (none when no
// context is open).
std::vector<TesseraDeviceInfo> AllDevices();

// The volume-tag rules of the virtual libraries among `devices`, by device
// number (those without a rule are left out).
std::map<std::uint16_t, std::string> VolumeTagRules(const std::vector<TesseraDeviceInfo>& devices);

// "DEVICE5 (VENDOR PRODUCT REV)", or "DEVICE5" without a description.
std::string DeviceName(const TesseraDeviceInfo& device);

}  // namespace tessera::cli
