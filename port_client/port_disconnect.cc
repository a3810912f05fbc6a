// RDCDisconnectFromRemoteDevicePortObject: finds the port by its UID alone,
// so any process (the configuration library too) can release it.
#include <cstdio>
#include <string>

#include "config_store/trace_log.h"
#include "platform/clock.h"
#include "port_client/device_map.h"
#include "port_client/driver_client.h"
#include "port_client/driver_supervisor.h"
#include "port_client/portlink.h"
#include "port_client/worker_census.h"
#include "port_driver/remote_device_port.h"

namespace tessera::portlink {
namespace {

constexpr const char* kName = "RDCDisconnectFromRemoteDevicePortObject";
// Time for the released workers to end.
constexpr DWORD kWorkersEndMs = 2000;

bool Disconnect(const char* uid_text) {
  std::string_view uid;
  if (!CheckedUid(uid_text, &uid)) return Fail(ERROR_INVALID_PARAMETER);
  // The workers end on purpose now: the port is not to be brought back.
  EndSupervision();
  // Counted before they are released: they may all have ended by the time
  // the device map is gone.
  const bool own_workers = RunningWorkers() > 0;

  PortNames names;
  {
    platform::DeviceHandle control = OpenControlDevice();
    if (!control) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed to get handle for driver device object %d\n", kName,
               static_cast<int>(error));
      return Fail(error);
    }
    if (!GetPortNames(control, uid, &names)) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed in IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME %d\n", kName,
               static_cast<int>(error));
      return Fail(error);
    }
  }

  {
    const std::string path = PortDevicePath(names.dos_device_name);
    platform::DeviceHandle port = OpenDevice(path);
    if (!port) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed to get handle for port object %s  %d\n", kName, path.c_str(),
               static_cast<int>(error));
      return Fail(error);
    }
    DWORD returned = 0;
    if (!platform::DeviceIoControl(port, rdp::IOCTL_DISCONNECT_WAITING_THREADS, {}, {},
                                   &returned)) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed in IOCTL_DISCONNECT_WAITING_THREADS %d\n", kName,
               static_cast<int>(error));
      return Fail(error);
    }
    TraceLog("issued Iocts to disconnect waiting threads\n");
  }

  TraceLog("%s: Destroying Device Map registry entries\n", kName);
  if (DWORD error = DestroyHardwareMap(names.scsi_port_name); error != ERROR_SUCCESS) {
    TraceLog("%s: Error destroying registry entries %d\n", kName, static_cast<int>(error));
    return Fail(error);
  }
  TraceLog("Device Map registry entries destroyed\n");
  // This process's own workers are seen to end (at most the fixed time, so a
  // worker busy with a long command is still not waited for); another
  // process's, as when a tool releases the tape engine's port, get the
  // fixed time.
  if (own_workers) {
    WaitForNoWorkers(platform::ScaledWait(kWorkersEndMs));
  } else {
    platform::Sleep(kWorkersEndMs);
  }
  TraceLog("Done\n");
  return true;
}

}  // namespace
}  // namespace tessera::portlink

extern "C" std::uint8_t RDCDisconnectFromRemoteDevicePortObject(const char* uid) {
  using namespace tessera::portlink;
  return Guarded([uid] { return Disconnect(uid); });
}
