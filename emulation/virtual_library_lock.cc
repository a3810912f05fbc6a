#include "emulation/virtual_library_lock.h"

#include <string>

#include "config_store/trace_log.h"
#include "emulation/device_lookup.h"

namespace tessera::emulation {
namespace {

// The serial number of the request's virtual library, or false.
bool FindSerialNumber(EmulatorState& state, const PassThroughRequest& request,
                      std::string* serial) {
  TraceLog("*** Calling CHGEMUGetCorrectTesseraDeviceNumber for UBSL[ %s %d %d %d ]",
           request.uid().c_str(), request.path_id(), request.target_id(), request.lun());
  const UbslKey key{request.uid(), request.path_id(), request.target_id(), request.lun()};
  std::uint32_t index = 0;
  if (CHGEMUGetCorrectTesseraDeviceNumber(state, key, &index) != 0) return false;
  const TesseraDeviceInfo& vl = state.Table.Devices[index];
  serial->assign(vl.SerialNumber, BoundedLength(vl.SerialNumber, sizeof(vl.SerialNumber)));
  return true;
}

// The traces name the handle; a per-request object stands for it here.
int HandleNumber(const platform::NamedMutex* mutex) {
  return static_cast<int>(reinterpret_cast<std::uintptr_t>(mutex) & 0x7FFFFFFF);
}

}  // namespace

std::uint32_t LockVirtualLibrary(EmulatorState& state, const PassThroughRequest& request,
                                 VirtualLibraryMutex* handle) {
  handle->reset();
  std::string serial;
  if (!FindSerialNumber(state, request, &serial)) return 0;

  const std::string name = serial + "-" + request.uid();
  TraceLog("###-< CREATE Mutex [%s] [%d]>-### ", name.c_str(), 0);
  auto mutex = std::make_unique<platform::NamedMutex>(name);
  if (!mutex->ok()) {
    TraceLog("###-< ERROR Mutex [%s] is [%d] >-### ", name.c_str(),
             static_cast<int>(mutex->error()));
    return 0;
  }
  TraceLog("###-< WAIT Mutex [%s] [%d]>-### ", name.c_str(), HandleNumber(mutex.get()));
  const DWORD wait = mutex->Wait(INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    TraceLog("###-< ERROR Mutex [%s] is [%d] >-### ", name.c_str(), static_cast<int>(wait));
    return 0;
  }
  TraceLog("###-< GOT Mutex [%s] [%d] >-### ", name.c_str(), HandleNumber(mutex.get()));
  *handle = std::move(mutex);
  return 0;
}

std::uint32_t UnlockVirtualLibrary(EmulatorState& state, const PassThroughRequest& request,
                                   VirtualLibraryMutex* handle) {
  std::string serial;
  FindSerialNumber(state, request, &serial);
  if (*handle) {
    TraceLog("###-< RELEASE Mutex [%s] [%d]>-### ", serial.c_str(), HandleNumber(handle->get()));
    (*handle)->Release();
    handle->reset();
  } else {
    TraceLog("###-< ERROR Mutex [%s] is [%d] >-### ", serial.c_str(), 0);
  }
  return 0;
}

ScopedVirtualLibraryLock::ScopedVirtualLibraryLock(EmulatorState& state,
                                                   const PassThroughRequest& request)
    : state_(state), request_(request) {
  LockVirtualLibrary(state_, request_, &handle_);
}

ScopedVirtualLibraryLock::~ScopedVirtualLibraryLock() {
  UnlockVirtualLibrary(state_, request_, &handle_);
}

}  // namespace tessera::emulation
