// RDCLoadRemoteDevicePort and RDCUnLoadRemoteDevicePort: start and stop of
// the driver service.
#include "config_store/trace_log.h"
#include "platform/clock.h"
#include "platform/service_manager.h"
#include "port_client/driver_client.h"
#include "port_client/driver_readiness.h"
#include "port_client/portlink.h"
#include "port_driver/remote_device_port.h"

namespace tessera::portlink {
namespace {

// Callers count on the service having settled after a start or stop: it
// serves, or it is gone. This long at most; the wait ends when it has.
constexpr DWORD kSettleMs = 1500;

enum class Action { kStart, kStop };

bool ChangeService(const char* operation, Action action) {
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    const DWORD error = GetLastError();
    TraceLog("%s: Failed to open ServiceManager %d\n", operation, static_cast<int>(error));
    return Fail(error);
  }
  platform::ScHandle service =
      platform::OpenService(manager, rdp::kServiceName, platform::SERVICE_ALL_ACCESS);
  if (!service) {
    const DWORD error = GetLastError();
    manager.Close();
    TraceLog("%s: Failed to open service %d\n", operation, static_cast<int>(error));
    return Fail(error);
  }
  TraceLog("Service Manager opened\n");

  bool done;
  if (action == Action::kStart) {
    done = platform::StartService(service);
  } else {
    platform::ServiceStatus status{};
    done = platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status);
  }
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  service.Close();
  manager.Close();

  if (!done) {
    TraceLog(action == Action::kStart ? "%s: Failed to start the driver %d\n"
                                      : "%s: Failed to unload the driver %d\n",
             operation, static_cast<int>(error));
    return Fail(error);
  }
  TraceLog(action == Action::kStart ? "Driver Started\n" : "Driver Unloaded \n");
  const auto limit = platform::ScaledWait(kSettleMs);
  if (action == Action::kStart) {
    WaitForDriverServing(limit);
  } else {
    WaitForDriverGone(limit);
  }
  return true;
}

}  // namespace
}  // namespace tessera::portlink

extern "C" std::uint8_t RDCLoadRemoteDevicePort() {
  using namespace tessera::portlink;
  return Guarded([] { return ChangeService("RDCLoadRemoteDevicePort", Action::kStart); });
}

extern "C" std::uint8_t RDCUnLoadRemoteDevicePort() {
  using namespace tessera::portlink;
  return Guarded([] { return ChangeService("RDCUnLoadRemoteDevicePort", Action::kStop); });
}
