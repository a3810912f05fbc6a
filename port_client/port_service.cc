#include "port_client/port_service.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "config_store/delete_registry_tree.h"
#include "config_store/trace_log.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_driver/remote_device_port.h"

namespace tessera {
namespace {

// Relative to the services key, not to HKEY_LOCAL_MACHINE. Installation and removal both go
// through it, so they reach the same event source.
constexpr std::string_view kEventLogSystem = "EventLog\\System";
// GetSystemDirectory's buffer.
constexpr std::size_t kSystemDirCapacity = 256;

// The service's key under HKEY_LOCAL_MACHINE ("%s\%s").
std::string ServiceKeyPath(std::string_view service_name) {
  std::string path(platform::kServicesKey);
  path += '\\';
  path += service_name;
  return path;
}

// The event log source's message file: "%%SystemRoot%%\System32%s" made
// from the image path, stored with its terminator.
std::string EventMessageFile() {
  // The doubled percent signs print as single ones, and "%.*s" takes the length from the
  // string_view, which need not be terminated. With the image path "\drivers\vhbadrv.sys" the
  // result is "%SystemRoot%\System32\drivers\vhbadrv.sys". Text beyond 255 characters would be cut
  // off.
  char text[256];
  std::snprintf(text, sizeof(text), "%%SystemRoot%%\\System32%.*s",
                static_cast<int>(rdp::kImagePath.size()), rdp::kImagePath.data());
  return text;
}

// Expects the service to exist already, since its key is opened here and not created. Return codes
// are dropped on purpose: the install result depends on the service alone.
void WriteServiceEntries() {
  {
    reg::RegKey service;
    reg::OpenKey(reg::RegKey::LocalMachine(), ServiceKeyPath(rdp::kServiceName), &service);
    reg::RegKey parameters;
    reg::CreateKey(service, "Parameters", &parameters);
    reg::SetDword(parameters, rdp::kNumberOfPortsValue, 0);
  }
  reg::RegKey services;
  reg::OpenKey(reg::RegKey::LocalMachine(), platform::kServicesKey, &services);
  reg::RegKey event_log;
  reg::OpenKey(services, kEventLogSystem, &event_log);
  reg::RegKey source;
  reg::CreateKey(event_log, rdp::kServiceName, &source);
  const std::string message_file = EventMessageFile();
  // REG_EXPAND_SZ lets the reader of the value expand %SystemRoot%. The size is one more than the
  // string's length so that the terminator is stored too.
  reg::SetValue(
      source, "EventMessageFile", reg::REG_EXPAND_SZ,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message_file.c_str()),
                                    message_file.size() + 1));
  // TypesSupported is a bit mask of event types: error (1), warning (2) and information (4) add up
  // to 7.
  reg::SetDword(source, "TypesSupported", 7);
}

}  // namespace

bool InstallRemoteDevicePortDriver() {
  TraceLog("*** Installing the remote device port driver.");
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;

  const std::string system_dir = platform::SystemDir().lexically_normal().string();
  // The limit counts a terminator, so 255 characters still pass and 256 fail.
  if (system_dir.size() >= kSystemDirCapacity) {
    TraceLog("*** Could not get system directory. EC = %d",
             static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // The image path starts with its own backslash, so no separator is added: "C:\Windows\System32"
  // becomes "C:\Windows\System32\drivers\vhbadrv.sys".
  const std::string image_path = system_dir + std::string(rdp::kImagePath);

  platform::ScHandle service = platform::CreateService(
      manager, rdp::kServiceName, rdp::kServiceDisplayName, platform::SERVICE_ALL_ACCESS,
      platform::SERVICE_KERNEL_DRIVER, platform::SERVICE_AUTO_START, platform::SERVICE_ERROR_NORMAL,
      image_path);
  if (!service) {
    const DWORD error = GetLastError();
    // An existing service keeps everything it has, including values that the
    // driver has changed since.
    if (error == ERROR_SERVICE_EXISTS) return true;
    TraceLog("*** Could not create service. EC = %d", static_cast<int>(error));
    // Set again because the trace call may have changed the last error that the caller is
    // promised.
    SetLastError(error);
    return false;
  }
  service.Close();
  manager.Close();

  WriteServiceEntries();
  return true;
}

// False means only that the service could not be opened with full access. A manager that cannot be
// opened gives the same answer as a missing service.
bool IsRemoteDevicePortInstalled() {
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  platform::ScHandle service =
      platform::OpenService(manager, rdp::kServiceName, platform::SERVICE_ALL_ACCESS);
  if (!service) {
    TraceLog("*** Unable to open the vhbadrv %d ", static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

// The result reflects the service deletion alone; what happens to the registry keys shows only in
// the trace.
int RemoveRemoteDevicePortDriver(std::string_view service_name, std::string_view /*image_path*/,
                                 std::string_view /*display_name*/) {
  TraceLog("*** Uninstall the remote device port driver...");
  // The name becomes part of the key paths deleted below: an empty one, or
  // one with a '\', would reach other keys.
  if (service_name.empty() || service_name.find('\\') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  {
    reg::RegKey services;
    DWORD rc = reg::OpenKey(reg::RegKey::LocalMachine(), platform::kServicesKey, &services);
    TraceLog("*** Open SYSTEM\\CurrentControlSet\\Services returns %d ", static_cast<int>(rc));
    reg::RegKey event_log;
    rc = reg::OpenKey(services, kEventLogSystem, &event_log);
    TraceLog("*** Open EventLog\\System returns %d ", static_cast<int>(rc));
    // Deletes just the source named after the service; the other sources below the system log
    // stay.
    if (event_log.valid()) DeleteRegistryTree(event_log, service_name);
  }
  {
    reg::RegKey service_key;
    DWORD rc =
        reg::OpenKey(reg::RegKey::LocalMachine(), ServiceKeyPath(service_name), &service_key);
    TraceLog("*** Open SYSTEM\\CurrentControlSet\\Services\\vhbadrv returns %d ",
             static_cast<int>(rc));
    // Only the "Parameters" subtree is removed by hand. The service's key itself is left to
    // DeleteService.
    if (service_key.valid()) DeleteRegistryTree(service_key, "Parameters");
  }

  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    TraceLog("*** Unable to open the service control manager");
    return 0;
  }
  // Both registry subtrees have been dealt with by now, so returning 0 from here on does not bring
  // them back.
  platform::ScHandle service =
      platform::OpenService(manager, service_name, platform::SERVICE_ALL_ACCESS);
  if (!service) {
    TraceLog("*** Unable to open the vhbadrv %d ", static_cast<int>(GetLastError()));
    return 0;
  }
  if (!platform::DeleteService(service)) {
    TraceLog("*** Unable to delete the service ");
    return 0;
  }
  return 1;
}

}  // namespace tessera
