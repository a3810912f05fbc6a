// tessera-service: shows, starts and stops a service of the machine, as an
// administrator does with the service manager (the driver service is
// "vhbadrv").
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "cli/slow_wait_notice.h"
#include "platform/last_error.h"
#include "platform/machine_check.h"
#include "platform/service_manager.h"

namespace {

using namespace tessera;
using namespace tessera::platform;

constexpr char kProgram[] = "tessera-service";

// Reads the last error itself, so call it directly after the call that failed, before another
// platform call can replace the code.
int Fail(const char* what, const std::string& name) {
  return tools::Fail(
      std::cerr, kProgram,
      std::string(what) + " " + name + " failed: " + tools::ErrorInWords(GetLastError()));
}

// States without a case of their own, such as a paused service, come out as "unknown".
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

enum class Action { kStatus, kStart, kStop };

int RunService(Action action, const std::string& name, bool json) {
  if (!tools::MachineReady(std::cerr, kProgram,
                           action == Action::kStatus ? MachineUse::kRead : MachineUse::kWrite)) {
    return tools::kExitFailed;
  }
  ScHandle manager = OpenSCManager("", "", SC_MANAGER_CONNECT);
  if (!manager) return Fail("opening the service manager for", name);
  // Only the rights the action needs: a look changes nothing.
  const DWORD rights = action == Action::kStatus  ? SERVICE_QUERY_STATUS
                       : action == Action::kStart ? SERVICE_START | SERVICE_QUERY_STATUS
                                                  : SERVICE_STOP | SERVICE_QUERY_STATUS;
  ScHandle service = OpenService(manager, name, rights);
  if (!service) return Fail("opening", name);

  ServiceStatus status{};
  std::optional<tools::SlowWaitNotice> notice;
  if (action != Action::kStatus) {
    notice.emplace(kProgram,
                   "the service " + name + " to " + (action == Action::kStart ? "start" : "stop"));
  }
  if (action == Action::kStart) {
    if (!StartService(service) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      return Fail("starting", name);
    }
  } else if (action == Action::kStop) {
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return Fail("stopping", name);
    }
  }
  notice.reset();
  if (!QueryServiceStatus(service, &status)) return Fail("querying", name);
  if (json) {
    tools::PrintJson(std::cout, {{"service", name}, {"state", StateName(status.dwCurrentState)}});
  } else {
    std::cout << name << ": " << StateName(status.dwCurrentState) << "\n";
  }
  return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("", kProgram);
  tools::ConfigureApp(app,
                      "Shows, starts or stops a service of the machine. Tessera's driver service "
                      "is \"vhbadrv\".");
  // Exactly one subcommand must be given. The choice of the action below relies on this: when
  // neither start nor stop was parsed, it was status.
  app.require_subcommand(1);
  // All three subcommands store their NAME here, which works because only one of them is parsed
  // per run.
  std::string name;
  bool json = false;
  CLI::App* status = tools::AddCommand(app, "status", "Print whether the service is running");
  status->add_option("NAME", name, "The service")->required();
  status->add_flag("--json", json, "One JSON object for scripts");
  CLI::App* start =
      tools::AddCommand(app, "start", "Start the service (done also when it runs already)");
  start->add_option("NAME", name, "The service")->required();
  CLI::App* stop =
      tools::AddCommand(app, "stop", "Stop the service (done also when it is stopped already)");
  stop->add_option("NAME", name, "The service")->required();
  // A value means that the program ends here with that exit code; without one the command line is
  // complete and the action can run.
  if (const std::optional<int> usage = tools::ParseCommandLine(
          app, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr)) {
    return *usage;
  }
  const Action action = start->parsed()  ? Action::kStart
                        : stop->parsed() ? Action::kStop
                                         : Action::kStatus;
  return RunService(action, name, json);
}
