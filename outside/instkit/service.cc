/*
 * Looks a service up by the name passed in, not by kind_; a failed connection, lookup or query
 * answers false, as does any state but SERVICE_RUNNING.
 */
#include "outside/instkit/service.h"

#include "platform/service_manager.h"

namespace tessera::instkit {

bool CService::IsStarted(std::string_view name) const {
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT);
  if (!manager) return false;
  platform::ScHandle service = platform::OpenService(manager, name, platform::SERVICE_QUERY_STATUS);
  if (!service) return false;
  platform::ServiceStatus status{};
  return platform::QueryServiceStatus(service, &status) &&
         status.dwCurrentState == platform::SERVICE_RUNNING;
}

}  // namespace tessera::instkit
