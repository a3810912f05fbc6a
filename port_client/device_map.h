// The SCSI device map entries of the virtual adapter: volatile keys under
// HKEY_LOCAL_MACHINE "HARDWARE\Devicemap\Scsi" that describe the adapter's
// port, its buses and one "Target Id t\Logical Unit Id l" key per inquiry
// entry, as Windows keeps them for a real adapter. Device discovery reads
// them; the "Driver" value "QXShared" marks the port as the virtual one.
//
// The port number is the next-to-last character of the SCSI port name that
// the driver gives the adapter (e.g. "\\.\Scsi3:"), a decimal digit.
//
// The bus information is outside input to this code: every offset and
// length in it is checked against the span before a byte is read.
//
// Called from the connect thread, a reconfiguration and the disconnect,
// which do not overlap for one port (ConnectionLock); no lock of its own. Traces go to the PORTLINK trace log.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/registry.h"
#include "platform/win32_types.h"

namespace tessera::portlink {

inline constexpr std::string_view kScsiDeviceMapKey = "HARDWARE\\Devicemap\\Scsi";
inline constexpr std::string_view kVirtualAdapterDriver = "QXShared";

// The port number of a SCSI port name: true and *number (0-9) when the
// next-to-last character is a decimal digit; false otherwise (*number
// untouched).
bool ScsiPortNumber(std::string_view scsi_port_name, int* number);

// Writes the entries for every bus and inquiry entry of `bus_info` (the
// adapter bus information: header, bus data, inquiry entries) under
// "Scsi Port %d". Existing keys and values are overwritten, nothing is
// deleted. Returns 0, or the Win32 error of the registry step that failed,
// or ERROR_INVALID_DATA (13) for a port name without a port number or a bus
// information whose offsets or lengths leave the span. On failure the keys
// written so far remain; the caller removes them with DestroyHardwareMap.
DWORD CreateHardwareDeviceMapRegistryEntries(std::span<const std::uint8_t> bus_info,
                                             std::string_view scsi_port_name);

// Removes the "Target Id t\Logical Unit Id l" keys under "Scsi Port %d"
// whose bus, target and LUN `bus_info` does not list (and a target key left
// empty), so that, after CreateHardwareDeviceMapRegistryEntries with the
// same bus information, the entries are exactly the adapter's. The keys of
// listed units are not touched. Returns 0, ERROR_INVALID_DATA as that
// function does, or the error of a removal.
DWORD RemoveUnlistedDeviceMapEntries(std::span<const std::uint8_t> bus_info,
                                     std::string_view scsi_port_name);

// Removes "Scsi Port %d" with everything below it. Returns 0 also when the
// key does not exist; the error when "HARDWARE\Devicemap\Scsi" cannot be
// opened; ERROR_INVALID_DATA for a port name without a port number (nothing
// is removed).
DWORD DestroyHardwareMap(std::string_view scsi_port_name);

// Deletes `name` under `parent` with all its subkeys, depth first. Stops,
// leaving the rest in place, at a subkey that cannot be removed or whose
// name is longer than 63 characters.
void RecurDeleteKey(const reg::RegKey& parent, std::string_view name);

}  // namespace tessera::portlink
