// One clock for every sleep and timed wait. TESSERA_TIME_SCALE (a positive
// decimal, default 1) multiplies each wait, so callers keep the waits they
// are meant to have (5000 ms, 15 minutes) and tests still run fast.
// INFINITE stays infinite at every scale.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/win32_types.h"

namespace tessera::platform {

// The scale in force, read from the environment on each call; values that do
// not parse or are not positive mean 1.
double TimeScale();

// `ms` milliseconds of specified time as a real duration at the current scale.
std::chrono::nanoseconds ScaledWait(DWORD ms);

// Sleep(ms) at the current scale.
void Sleep(DWORD ms);

// Milliseconds since an arbitrary start, unscaled (GetTickCount).
DWORD GetTickCount();

// Local time as SYSTEMTIME holds it.
struct SystemTime {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// The local time. A test may replace the source with SetLocalTimeForTesting;
// nullptr restores the real clock. Not thread-safe against a concurrent set.
SystemTime GetLocalTime();
void SetLocalTimeForTesting(const SystemTime* fixed);

}  // namespace tessera::platform
