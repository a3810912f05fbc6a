// When a process started, to tell a live process from a later one that was
// given the same pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tessera::platform {

// Start time of a live, non-zombie process in clock ticks since boot, or
// nullopt when there is no such process.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

}  // namespace tessera::platform
