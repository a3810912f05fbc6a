#include "port_client/request_worker.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>

#include "config_store/trace_log.h"
#include "port_client/driver_client.h"
#include "port_client/driver_supervisor.h"
#include "port_client/worker_census.h"
#include "port_driver/remote_device_port.h"

namespace tessera::portlink {
namespace {

constexpr const char* kName = "PortLinkThread";

std::size_t Clamp(std::uint64_t length) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, kDriverBufferSize));
}

// How far the record's answer reaches, which is what the driver needs back:
// for a pass-through the sense area and the data as long as the block says,
// for anything else ReturnedLength bytes of IoBuffer.
std::size_t AnswerLength(const DriverBuffer& record) {
  if (record.IoControlCode != IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    return Clamp(std::uint64_t{kDriverBufferHeaderSize} + record.ReturnedLength);
  }
  ScsiPassThroughDirect32 block;
  std::memcpy(&block, record.IoBuffer, sizeof(block));
  return Clamp(std::uint64_t{kDriverBufferHeaderSize} + kDriverDataOffset +
               block.DataTransferLength);
}

// How far the request entry may write into the record: the areas its block
// names, and what it answers.
std::size_t TouchedLength(const DriverBuffer& record) {
  std::size_t touched = AnswerLength(record);
  if (record.IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    ScsiPassThroughDirect32 block;
    std::memcpy(&block, record.IoBuffer, sizeof(block));
    touched = std::max({touched,
                        Clamp(std::uint64_t{kDriverBufferHeaderSize} + block.DataBuffer +
                              block.DataTransferLength),
                        Clamp(std::uint64_t{kDriverBufferHeaderSize} + block.SenseInfoOffset +
                              block.SenseInfoLength)});
  }
  return touched;
}

// Serves until a driver call fails; returns that call's error. Once the
// port device is open the worker counts as ready (*ready set).
DWORD ServeRequests(const RemoteDevicePortConfig* config, std::uint64_t connection, bool* ready) {
  const int tid = ThreadId();
  TraceLog("Thread started %d", tid);

  const std::string dos_device_name(config->DosDeviceName,
                                    strnlen(config->DosDeviceName, sizeof(config->DosDeviceName)));
  const std::string path = PortDevicePath(dos_device_name);
  platform::DeviceHandle port = OpenDevice(path);
  if (!port) {
    const DWORD error = GetLastError();
    TraceLog("%s: Failed to get handle for port device object %s in thread %d %d\n", kName,
             path.c_str(), tid, static_cast<int>(error));
    return error;
  }

  // Its replies are the next commands, which come when hosts send them.
  platform::ReadsWork(port);
  *ready = true;
  CensusWorkerReady(connection);

  std::unique_ptr<DriverBuffer> request(new (std::nothrow) DriverBuffer);
  if (!request) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    TraceLog("%s: Failed to allocate Memoryin thread %d %d\n", kName, tid,
             static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto bytes =
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(request.get()), sizeof(DriverBuffer));

  // The driver sends only the meaningful part of a request and leaves the
  // rest to be zero: what an earlier request reached beyond it is cleared
  // (at first the whole record, which is new). After the first request the
  // answer and the wait for the next go in one call.
  std::size_t dirty = sizeof(DriverBuffer);
  std::size_t answer = 0;  // 0: no answer to give back yet
  for (;;) {
    const bool first = answer == 0;
    DWORD returned = 0;
    if (!platform::DeviceIoControl(
            port, first ? rdp::IOCTL_THREAD_WAIT_FOR_COMMAND : rdp::IOCTL_THREAD_RESULTS_AND_WAIT,
            bytes.first(answer), bytes, &returned)) {
      const DWORD error = GetLastError();
      TraceLog("%s: Failed in %s in thread %d %d\n", kName,
               first ? "IOCTL_THREAD_WAIT_FOR_COMMAND" : "IOCTL_THREAD_RESULTS_AND_WAIT", tid,
               static_cast<int>(error));
      return error;
    }
    if (dirty > returned) std::memset(bytes.data() + returned, 0, dirty - returned);
    dirty = std::max<std::size_t>(returned, TouchedLength(*request));
    // The entry's result does not change what goes back to the driver.
    try {
      config->RequestCallback(request.get());
    } catch (...) {
    }
    answer = AnswerLength(*request);
    dirty = std::max({dirty, answer, TouchedLength(*request)});
  }
}

}  // namespace

int StartRequestWorker(const RemoteDevicePortConfig* config, std::uint64_t connection) {
  auto started = std::make_shared<std::promise<int>>();
  std::future<int> tid = started->get_future();
  CensusWorkerStarted(connection);
  try {
    std::thread([config, started, connection]() noexcept {
      DWORD error = ERROR_GEN_FAILURE;
      bool ready = false;
      try {
        pthread_setname_np(pthread_self(), kWorkerThreadName);
        started->set_value(ThreadId());
        error = ServeRequests(config, connection, &ready);
      } catch (...) {
        // Only this worker ends.
      }
      CensusWorkerEnded(connection, ready, error == ERROR_CANCELLED);
      WorkerEnded(connection, error);
    }).detach();
  } catch (...) {
    CensusWorkerEnded(connection, false);
    throw;
  }
  return tid.get();
}

}  // namespace tessera::portlink
