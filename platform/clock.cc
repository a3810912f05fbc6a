/*
 * Turns millisecond waits into real durations by multiplying them with a factor from the
 * environment, and reads the tick count and the local time unscaled. Sleep goes through
 * ScaledWait, which asks TimeScale afresh on each call. GetLocalTime returns the fixed time while
 * one is set; a mutex guards that value together with its flag.
 */
#include "platform/clock.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace tessera::platform {
namespace {

std::mutex fixed_time_mu;
bool has_fixed_time = false;
SystemTime fixed_time{};

}  // namespace

double TimeScale() {
  const char* text = std::getenv("TESSERA_TIME_SCALE");
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  double scale = std::strtod(text, &end);
  // A NaN compares false with 0, so the range test alone would let it through.
  if (end == text || !std::isfinite(scale) || scale <= 0) return 1.0;
  return scale;
}

std::chrono::nanoseconds ScaledWait(DWORD ms) {
  double ns = static_cast<double>(ms) * 1e6 * TimeScale();
  // An int64 ends near 9.22e18, and converting a larger double to it is undefined.
  if (ns > 9e18) ns = 9e18;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

void Sleep(DWORD ms) {
  // Tested before scaling, which would turn INFINITE into a finite wait.
  if (ms == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(ScaledWait(ms));
}

DWORD GetTickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so the count wraps about every 49.7 days.
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

SystemTime GetLocalTime() {
  {
    std::lock_guard<std::mutex> lock(fixed_time_mu);
    if (has_fixed_time) return fixed_time;
  }
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return SystemTime{static_cast<WORD>(tm.tm_year + 1900), static_cast<WORD>(tm.tm_mon + 1),
                    static_cast<WORD>(tm.tm_wday),        static_cast<WORD>(tm.tm_mday),
                    static_cast<WORD>(tm.tm_hour),        static_cast<WORD>(tm.tm_min),
                    static_cast<WORD>(tm.tm_sec),         static_cast<WORD>(ms.count())};
}

void SetLocalTimeForTesting(const SystemTime* fixed) {
  std::lock_guard<std::mutex> lock(fixed_time_mu);
  has_fixed_time = fixed != nullptr;
  if (fixed != nullptr) fixed_time = *fixed;
}

}  // namespace tessera::platform
