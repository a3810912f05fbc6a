// The configuration API as the wizard calls it: libpartcfg.so, loaded at run
// time and its exports bound by name, once per process. The library is
// looked up beside libpartwiz.so first, then in the program's ../lib, then by
// the loader's usual search; it stays loaded for the life of the process.
//
// Every call is safe without the library: the wizard then hears
// kResultUnavailable (and an empty table), so it says that the configuration
// cannot be opened instead of failing to load. GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "config_api/partcfg.h"

namespace tessera::wizard::partcfg {

// The result of every call when libpartcfg.so or one of its exports is
// missing: ERROR_MOD_NOT_FOUND.
inline constexpr std::uint32_t kResultUnavailable = 126;

// True when the library and all its entry points were found; else `error`
// (may be null) says what is missing.
bool Available(std::string* error = nullptr);

std::uint32_t Initialize();
std::uint32_t Close();
std::uint32_t GetNoOfDevices(std::uint32_t* count);
std::uint32_t GetDeviceInfo(std::uint32_t device_number, PartcfgDeviceInfo* info);
std::uint32_t CreateVirtualLibrary(std::uint32_t device_number, PartcfgDeviceInfo* info);
std::uint32_t DeleteVirtualLibrary(std::uint32_t device_number);
std::uint32_t CheckForIncompleteConfiguration();
// A virtual library's volume-tag rule in the open context (empty text: none).
std::uint32_t SetVolumeTagRule(std::uint32_t device_number, const PartcfgVolumeTagRule* rule);
std::uint32_t GetVolumeTagRule(std::uint32_t device_number, PartcfgVolumeTagRule* rule);

}  // namespace tessera::wizard::partcfg
