// RDCReconfigureRemoteDevicePortObject: a changed configuration on a port
// that stays connected, so its unchanged virtual changers never stop
// answering.
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

#include "config_store/trace_log.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "port_client/device_map.h"
#include "port_client/driver_client.h"
#include "port_client/driver_supervisor.h"
#include "port_client/portlink.h"
#include "port_client/request_worker.h"
#include "port_client/worker_census.h"
#include "port_driver/remote_device_port.h"

namespace tessera::portlink {
namespace {

constexpr const char* kName = "RDCReconfigureRemoteDevicePortObject";
constexpr DWORD kWorkersSettleMs = 3000;
// ERROR_DEVICE_NOT_CONNECTED: the port is not this process's connection.
constexpr DWORD kNotConnected = 1167;

bool Tell(const platform::DeviceHandle& port, std::uint32_t code, std::span<std::uint8_t> bytes) {
  DWORD returned = 0;
  return platform::DeviceIoControl(port, code, bytes, code == rdp::IOCTL_RELEASE_WAITING_THREADS
                                                          ? std::span<std::uint8_t>()
                                                          : bytes,
                                   &returned);
}

bool SetDevices(const platform::DeviceHandle& port, std::uint32_t devices) {
  rdp::DevicesControlledBuffer buffer{devices};
  return Tell(port, rdp::IOCTL_UPDATE_DEVICES_CONTROLLED,
              std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&buffer), sizeof(buffer)));
}

// The device map entries of the new bus information, and none other, in
// one transaction: a reader sees the old entries or the new ones.
DWORD RewriteDeviceMap(std::span<const std::uint8_t> bus_info, const std::string& scsi_port_name) {
  reg::Transaction transaction;
  if (transaction.status() != ERROR_SUCCESS) return transaction.status();
  if (DWORD error = CreateHardwareDeviceMapRegistryEntries(bus_info, scsi_port_name);
      error != ERROR_SUCCESS) {
    return error;
  }
  if (DWORD error = RemoveUnlistedDeviceMapEntries(bus_info, scsi_port_name);
      error != ERROR_SUCCESS) {
    return error;
  }
  return transaction.Commit();
}

bool Reconfigure(RemoteDevicePortConfig* config, std::uint32_t devices,
                 const std::uint8_t* adapter_bus_info) {
  if (config == nullptr || config->RequestCallback == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string_view uid;
  if (!CheckedUid(config->Uid, &uid) || uid.empty()) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard reconfiguring(ConnectionLock());
  const std::uint64_t connection = CurrentConnection();
  const unsigned serving = ConnectionWorkers(connection);
  if (connection == 0 || serving == 0) {
    TraceLog("%s: the port is not connected by this process\n", kName);
    return Fail(kNotConnected);
  }

  PortNames names;
  {
    platform::DeviceHandle control = OpenControlDevice();
    if (!control || !GetPortNames(control, uid, &names)) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed in IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME %d\n", kName,
               static_cast<int>(error));
      return Fail(error);
    }
  }
  const std::string path = PortDevicePath(names.dos_device_name);
  platform::DeviceHandle port = OpenDevice(path);
  if (!port) {
    const DWORD error = GetLastError();
    TraceLog("%s: Failed to open dosdevice handle %s %d\n", kName, path.c_str(),
             static_cast<int>(error));
    return Fail(error);
  }
  // What the driver had, for putting back should a later step fail.
  const std::uint32_t before = config->DevicesControlled;
  if (!SetDevices(port, devices)) {
    const DWORD error = GetLastError();
    TraceLog("%s: Failed in IOCTL_UPDATE_DEVICES_CONTROLLED %d\n", kName, static_cast<int>(error));
    return Fail(error);
  }
  // Entries of unchanged bus information are left as they are.
  const bool same_bus_info =
      adapter_bus_info != nullptr && config->AdapterBusInfo != nullptr &&
      std::memcmp(adapter_bus_info, config->AdapterBusInfo, kAdapterBusInfoSize) == 0;
  if (adapter_bus_info != nullptr && !same_bus_info) {
    const DWORD error = RewriteDeviceMap(
        std::span<const std::uint8_t>(adapter_bus_info, kAdapterBusInfoSize), names.scsi_port_name);
    if (error != ERROR_SUCCESS) {
      TraceLog("%s: Failed to write the device map entries %d\n", kName, static_cast<int>(error));
      SetDevices(port, before);
      return Fail(error);
    }
  }

  // The workers (and a reconnect) read the record from now on as the new
  // configuration's.
  config->DevicesControlled = devices;
  if (adapter_bus_info != nullptr) config->AdapterBusInfo = adapter_bus_info;
  const unsigned wanted = devices * rdp::kRequestsPerTarget;
  if (wanted > serving) {
    for (unsigned i = serving; i < wanted; ++i) {
      try {
        TraceLog("Thread created %d\n", StartRequestWorker(config, connection));
      } catch (const std::system_error&) {
        // Those started serve; the rest come with the next reconfiguration.
        TraceLog("%s: Failed to create thread\n", kName);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
      }
    }
    WaitForWorkersReady(connection, platform::ScaledWait(kWorkersSettleMs));
  } else if (wanted < serving) {
    rdp::ReleaseThreadsBuffer release{serving - wanted};
    CensusReleasing(connection, static_cast<int>(release.NumberOfThreads));
    if (!Tell(port, rdp::IOCTL_RELEASE_WAITING_THREADS,
              std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&release),
                                      sizeof(release)))) {
      // They keep serving: nothing is wrong with more workers than needed.
      CensusReleasing(connection, -static_cast<int>(release.NumberOfThreads));
      TraceLog("%s: Failed in IOCTL_RELEASE_WAITING_THREADS %d\n", kName,
               static_cast<int>(GetLastError()));
    }
  }
  TraceLog("%s: %u devices, %u workers\n", kName, devices, wanted);
  return true;
}

}  // namespace
}  // namespace tessera::portlink

extern "C" std::uint8_t RDCReconfigureRemoteDevicePortObject(
    tessera::RemoteDevicePortConfig* config, std::uint32_t devices,
    const std::uint8_t* adapter_bus_info) {
  using namespace tessera::portlink;
  return Guarded(
      [config, devices, adapter_bus_info] { return Reconfigure(config, devices, adapter_bus_info); });
}
