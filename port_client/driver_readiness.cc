#include "port_client/driver_readiness.h"

#include <thread>

#include "config_store/trace_log.h"
#include "platform/clock.h"
#include "port_client/driver_client.h"
#include "port_client/portlink.h"

namespace tessera::portlink {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLookEvery = std::chrono::milliseconds(1);

// Looks until `there()` or `limit` has passed; the last error as it was.
template <typename There>
bool WaitUntil(std::chrono::nanoseconds limit, There there) {
  const DWORD saved = GetLastError();
  const auto until = Clock::now() + limit;
  bool found;
  for (;;) {
    found = there();
    if (found || Clock::now() >= until) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(kLookEvery, until - Clock::now()));
  }
  SetLastError(saved);
  return found;
}

}  // namespace

bool WaitForDriverServing(std::chrono::nanoseconds limit) {
  return WaitUntil(limit, [] { return OpenControlDevice().valid(); });
}

bool WaitForDriverGone(std::chrono::nanoseconds limit) {
  return WaitUntil(limit, [] { return !OpenControlDevice().valid(); });
}

bool WaitForPortObject(std::string_view uid, std::chrono::nanoseconds limit) {
  return WaitUntil(limit, [uid] {
    platform::DeviceHandle control = OpenControlDevice();
    PortNames names;
    return control && GetPortNames(control, uid, &names) &&
           OpenDevice(PortDevicePath(names.dos_device_name)).valid();
  });
}

}  // namespace tessera::portlink

extern "C" std::uint8_t RDCWaitForRemoteDevicePortObject(const char* uid, std::uint32_t limit_ms) {
  using namespace tessera;
  using namespace tessera::portlink;
  return Guarded([&] {
    std::string_view checked;
    if (!CheckedUid(uid, &checked) || checked.empty()) return Fail(ERROR_INVALID_PARAMETER) != 0;
    if (WaitForPortObject(checked, tessera::platform::ScaledWait(limit_ms))) return true;
    TraceLog("RDCWaitForRemoteDevicePortObject: %s not loaded after %d ms\n", uid,
             static_cast<int>(limit_ms));
    return Fail(ERROR_SEM_TIMEOUT) != 0;
  });
}
