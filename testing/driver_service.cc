/*
 * Opens the service through the service manager and sends it the stop control; a service that does
 * not open is skipped, and no result is reported.
 */
#include "testing/driver_service.h"

#include "platform/service_manager.h"

namespace tessera::testing {

void StopDriverService() {
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  platform::ScHandle service =
      platform::OpenService(manager, "vhbadrv", platform::SERVICE_ALL_ACCESS);
  if (service) {
    platform::ServiceStatus status{};
    platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status);
  }
}

}  // namespace tessera::testing
