// RDCConnectToRemoteDevicePortObject and its connect thread.
//
// The caller blocks on the connect's event until the connect thread has
// written the device map entries, told the driver the number of devices and
// started the workers, kRequestsPerTarget per device (and waited until each
// has opened the port device,
// at most 3000 ms), or has failed. The outcome is written before the event is set and
// read after the wait. Each connect has its own event and outcome, shared by
// the caller and its thread, so a connect never reads another's outcome.
#include <pthread.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "config_store/trace_log.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "port_client/device_map.h"
#include "port_client/driver_client.h"
#include "port_client/driver_supervisor.h"
#include "port_client/portlink.h"
#include "port_client/request_worker.h"
#include "port_client/worker_census.h"
#include "port_driver/remote_device_port.h"

namespace tessera::portlink {
namespace {

constexpr const char* kName = "RDCConnectToRemoteDevicePortObject";
constexpr DWORD kWorkersSettleMs = 3000;

struct ConnectOutcome {
  platform::Event done{/*manual_reset=*/false, /*initially_set=*/false};
  DWORD error = ERROR_SUCCESS;
};

DWORD ThreadStartError(const std::system_error& e) {
  return e.code().value() == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
}

// The connect up to the moment the caller may go on; returns its outcome.
DWORD Connect(RemoteDevicePortConfig* config, std::uint64_t connection) {
  std::lock_guard connecting(ConnectionLock());
  if (config->Uid[0] == '\0') {
    TraceLog("%s: uid passed is NULL \n", kName);
    return ERROR_INVALID_DATA;
  }
  const std::size_t uid_length = strnlen(config->Uid, sizeof(config->Uid));
  if (uid_length == sizeof(config->Uid)) return ERROR_INVALID_PARAMETER;
  const std::string_view uid(config->Uid, uid_length);

  PortNames names;
  {
    platform::DeviceHandle control = OpenControlDevice();
    if (!control) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed to get handle to driver device object %d\n", kName,
               static_cast<int>(error));
      return error;
    }
    TraceLog("%s: Driver object opened\n", kName);
    if (!GetPortNames(control, uid, &names)) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed in IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME %d\n", kName,
               static_cast<int>(error));
      return error;
    }
    TraceLog("%s: Got DosDeviceName for uid %s", kName, config->Uid);
    std::memset(config->DosDeviceName, 0, sizeof(config->DosDeviceName));
    std::memcpy(config->DosDeviceName, names.dos_device_name.data(),
                std::min(names.dos_device_name.size(), sizeof(config->DosDeviceName) - 1));
  }

  bool map_written = false;
  if (config->AdapterBusInfo != nullptr) {
    map_written = true;
    const DWORD error = CreateHardwareDeviceMapRegistryEntries(
        std::span<const std::uint8_t>(config->AdapterBusInfo, kAdapterBusInfoSize),
        names.scsi_port_name);
    if (error != ERROR_SUCCESS) {
      TraceLog("%s: Failed create hardware devicemap registry entries %d\n", kName,
               static_cast<int>(error));
      DestroyHardwareMap(names.scsi_port_name);
      return error;
    }
  }
  TraceLog("Hardware devicemap registry entries created");
  // Entries that this connect wrote go again when it fails after them.
  auto fail = [&](DWORD error) {
    if (map_written) DestroyHardwareMap(names.scsi_port_name);
    return error;
  };

  {
    const std::string path = PortDevicePath(names.dos_device_name);
    platform::DeviceHandle port = OpenDevice(path);
    if (!port) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed to open dosdevice handle %s %d\n", kName, path.c_str(),
               static_cast<int>(error));
      return fail(error);
    }
    rdp::DevicesControlledBuffer devices{config->DevicesControlled};
    auto bytes =
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&devices), sizeof(devices));
    DWORD returned = 0;
    if (!platform::DeviceIoControl(port, rdp::IOCTL_NUMBDR_DEVICES_CONTROLLED, bytes, bytes,
                                   &returned)) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed in IOCTL_NUMBDR_DEVICES_CONTROLLED %d\n", kName,
               static_cast<int>(error));
      return fail(error);
    }
    TraceLog("%s: IOCTL_NUMBDR_DEVICES_CONTROLLED  succeeded %d\n", kName, 0);
  }

  // Several workers per virtual changer: the driver hands each as many of a
  // changer's requests at once, so a command that waits long (a load waiting
  // for the shared cleaning cartridge) leaves the changer's other commands
  // a worker, and every other changer its own.
  const std::uint64_t workers = std::uint64_t{config->DevicesControlled} * rdp::kRequestsPerTarget;
  for (std::uint64_t i = 0; i < workers; ++i) {
    try {
      TraceLog("Thread created %d\n", StartRequestWorker(config, connection));
    } catch (const std::system_error& e) {
      const DWORD error = ThreadStartError(e);
      TraceLog("%s: Failed to create thread Thread id %d %d\n", kName, 0, static_cast<int>(error));
      return fail(error);
    }
  }
  // Until every worker is on its way to the driver's wait (requests that
  // come before it are queued there), at most the fixed settling time.
  WaitForWorkersReady(connection, platform::ScaledWait(kWorkersSettleMs));
  return ERROR_SUCCESS;
}

void ConnectThread(RemoteDevicePortConfig* config, std::shared_ptr<ConnectOutcome> outcome,
                   std::uint64_t connection) {
  pthread_setname_np(pthread_self(), kConnectThreadName);
  DWORD error;
  try {
    error = Connect(config, connection);
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  outcome->error = error;
  outcome->done.Set();
  if (error != ERROR_SUCCESS) return;
  TraceLog("Done");
  // After success the thread stays while the port is connected: it brings
  // the port back should the driver daemon die. It ends with the connection,
  // so a process that connects again and again (a tape engine that reloads)
  // keeps one such thread, not one per connect.
  try {
    Supervise(config, [](RemoteDevicePortConfig* again, std::uint64_t number) {
      try {
        return Connect(again, number);
      } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
      }
    });
  } catch (...) {
  }
}

bool ConnectToPort(RemoteDevicePortConfig* config) {
  if (config == nullptr || config->RequestCallback == nullptr) {
    TraceLog("%s: config or request callback passed is NULL \n", kName);
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<ConnectOutcome> outcome;
  try {
    outcome = std::make_shared<ConnectOutcome>();
  } catch (const std::exception&) {
    TraceLog("Failed To Create Monitor thread Event");
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  try {
    std::thread(ConnectThread, config, outcome, BeginConnection()).detach();
  } catch (const std::system_error& e) {
    const DWORD error = ThreadStartError(e);
    TraceLog("%s: Failed to create thread Thread id %d %d\n", kName, 0, static_cast<int>(error));
    return Fail(error);
  }
  TraceLog("Remote Device connect thread created, waiting on event");
  outcome->done.Wait(INFINITE);
  if (outcome->error != ERROR_SUCCESS) return Fail(outcome->error);
  return true;
}

}  // namespace
}  // namespace tessera::portlink

extern "C" std::uint8_t RDCConnectToRemoteDevicePortObject(
    tessera::RemoteDevicePortConfig* config) {
  using namespace tessera::portlink;
  return Guarded([config] { return ConnectToPort(config); });
}
