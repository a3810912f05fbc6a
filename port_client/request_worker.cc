#include "port_client/request_worker.h"

#include <pthread.h>

#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>

#include "config_store/trace_log.h"
#include "outside/vhbadrv/remote_device_port.h"
#include "port_client/driver_client.h"

namespace tessera::portlink {
namespace {

constexpr const char* kName = "PortLinkThread";

void ServeRequests(const RemoteDevicePortConfig* config) {
  const int tid = ThreadId();
  TraceLog("Thread started %d", tid);

  const std::string dos_device_name(config->DosDeviceName,
                                    strnlen(config->DosDeviceName, sizeof(config->DosDeviceName)));
  const std::string path = PortDevicePath(dos_device_name);
  platform::DeviceHandle port = OpenDevice(path);
  if (!port) {
    TraceLog("%s: Failed to get handle for port device object %s in thread %d %d\n", kName,
             path.c_str(), tid, static_cast<int>(GetLastError()));
    return;
  }

  std::unique_ptr<DriverBuffer> request(new (std::nothrow) DriverBuffer);
  if (!request) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    TraceLog("%s: Failed to allocate Memoryin thread %d %d\n", kName, tid,
             static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return;
  }
  auto bytes =
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(request.get()), sizeof(DriverBuffer));

  for (;;) {
    std::memset(request.get(), 0, sizeof(DriverBuffer));
    DWORD returned = 0;
    if (!platform::DeviceIoControl(port, rdp::IOCTL_THREAD_WAIT_FOR_COMMAND, bytes, bytes,
                                   &returned)) {
      TraceLog("%s: Failed in IOCTL_THREAD_WAIT_FOR_COMMAND in thread %d %d\n", kName, tid,
               static_cast<int>(GetLastError()));
      return;
    }
    // The entry's result does not change what goes back to the driver.
    try {
      config->RequestCallback(request.get());
    } catch (...) {
    }
    if (!platform::DeviceIoControl(port, rdp::IOCTL_THREAD_RESULTS_AVAILABLE, bytes, bytes,
                                   &returned)) {
      TraceLog("%s: Failed in IOCTL_THREAD_RESULTS_AVAILABLE in thread %d %d\n", kName, tid,
               static_cast<int>(GetLastError()));
      return;
    }
  }
}

}  // namespace

int StartRequestWorker(const RemoteDevicePortConfig* config) {
  auto started = std::make_shared<std::promise<int>>();
  std::future<int> tid = started->get_future();
  std::thread([config, started]() noexcept {
    try {
      pthread_setname_np(pthread_self(), kWorkerThreadName);
      started->set_value(ThreadId());
      ServeRequests(config);
    } catch (...) {
      // Only this worker ends.
    }
  }).detach();
  return tid.get();
}

}  // namespace tessera::portlink
