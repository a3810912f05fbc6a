// The deadline a host request carries from the driver daemon to the worker.
//
// The driver stamps DriverBuffer::Reserved with the moment after which the
// host no longer waits for the answer: CLOCK_MONOTONIC in milliseconds, cut
// to 32 bits. The monotonic clock is common to every process of the machine,
// so the worker can compare it with its own reading. 0 means "no deadline"
// (a driver that does not stamp, or a record made by hand); a stamp that
// would be 0 is written as 1. Comparisons are wrap-safe as long as a deadline
// lies less than 24 days ahead (time-outs are capped well below that).
//
// Thread safety: pure functions.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>

#include "platform/driver_buffer.h"

namespace tessera {

// CLOCK_MONOTONIC in milliseconds, cut to 32 bits. Unscaled: the deadline is
// computed from real time-outs that the driver has already scaled.
inline std::uint32_t MonotonicMillis32() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

// Writes the deadline `timeout_ms` from now into the record.
inline void StampRequestDeadline(DriverBuffer& buffer, std::uint64_t timeout_ms) {
  std::uint32_t deadline = MonotonicMillis32() + static_cast<std::uint32_t>(timeout_ms);
  buffer.Reserved = deadline == 0 ? 1u : deadline;
}

// Milliseconds from now to the record's deadline, negative once it has
// passed; nothing when the record carries none.
inline std::optional<std::int32_t> RequestTimeLeftMs(const DriverBuffer& buffer) {
  if (buffer.Reserved == 0) return std::nullopt;
  return static_cast<std::int32_t>(buffer.Reserved - MonotonicMillis32());
}

// True when the record carries a deadline and it has passed.
inline bool RequestDeadlinePassed(const DriverBuffer& buffer) {
  const std::optional<std::int32_t> left = RequestTimeLeftMs(buffer);
  return left && *left < 0;
}

}  // namespace tessera
