// tessera-service: shows, starts and stops a service of the machine, as an
// administrator does with the service manager (the driver service is
// "vhbadrv").
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/last_error.h"
#include "platform/registry_store_check.h"
#include "platform/service_manager.h"

namespace {

using namespace tessera;
using namespace tessera::platform;

constexpr char kUsage[] =
    "usage: tessera-service status|start|stop NAME\n"
    "\n"
    "Shows, starts or stops the service NAME of the machine named by TESSERA_MACHINE\n"
    "(default /var/lib/tessera). Tessera's driver service is \"vhbadrv\".\n"
    "\n"
    "  status NAME   print whether the service is running\n"
    "  start NAME    start it (0 also when it runs already)\n"
    "  stop NAME     stop it (0 also when it is stopped already)\n"
    "\n"
    "Exit status: 0 done, 1 the service manager refused (the Win32 error is shown),\n"
    "2 bad usage.\n";

int Fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "tessera-service: %s %s failed: error %u\n", what, name.c_str(),
               static_cast<unsigned>(GetLastError()));
  return 1;
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    default:
      return "unknown";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string command = argv[1];
  std::string name = argv[2];
  if (command != "status" && command != "start" && command != "stop") {
    std::fprintf(stderr, "tessera-service: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return 2;
  }

  if (reg::RefuseUnusableRegistryStore(stderr, "tessera-service") != 0) return 1;
  ScHandle manager = OpenSCManager("", "", SC_MANAGER_CONNECT);
  if (!manager) return Fail("opening the service manager for", name);
  ScHandle service = OpenService(manager, name, SERVICE_ALL_ACCESS);
  if (!service) return Fail("opening", name);

  ServiceStatus status{};
  if (command == "start") {
    if (!StartService(service) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      return Fail("starting", name);
    }
  } else if (command == "stop") {
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return Fail("stopping", name);
    }
  }
  if (!QueryServiceStatus(service, &status)) return Fail("querying", name);
  std::printf("%s: %s\n", name.c_str(), StateName(status.dwCurrentState));
  return 0;
}
