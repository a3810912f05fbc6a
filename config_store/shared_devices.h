// The shared-device rules of discovery: devices that other hosts may share
// (a world wide identifier, or a host adapter driver of the shared list)
// are never split. The rules apply only while the tape engine's device
// sharing setting is on.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessera {

// SharedDeviceMode: process-wide, refreshed by ReadSharedDeviceMode at the
// start of every device read. Atomic, so any thread may read it.
bool SharedDeviceMode();

// Clears SharedDeviceMode, then sets it when MEDIAKIT's device sharing
// record (code 65) can be read and its field at offset 24 is nonzero.
// Returns 0 when the record was read, 1 when it could not be (mode off).
int ReadSharedDeviceMode();

// True when `driver` is one of the host adapter drivers whose devices are
// shared, compared over the whole name without regard to case.
bool IsSharedAdapterDriver(std::string_view driver);

// True for the device types the shared-device rules and INQUIRY
// identification apply to: tape libraries (17) and the types 5 and 13.
bool IsClassifiedDeviceType(std::uint16_t type);

}  // namespace tessera
