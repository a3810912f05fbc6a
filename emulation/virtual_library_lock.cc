#include "emulation/virtual_library_lock.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/device_lookup.h"
#include "platform/machine.h"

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

// Handles not in use, per lock file: a request takes one (or opens a new
// one) and gives it back when done, so the lock file of a virtual library is
// opened once per process rather than once per command. Each holder still
// has a handle (an open file description) of its own, so holders in one
// process exclude each other as before. One idle handle per lock file is
// kept; a second, opened while the first was in use, is closed when given
// back, so the open files do not grow with the commands that once ran side
// by side. Keyed by the machine root too
// (its name only, which touches no file): a process may serve one machine
// root after another (tests).
class IdleHandles {
 public:
  VirtualLibraryMutex Take(const std::string& name) {
    const std::string key = Key(name);
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        VirtualLibraryMutex handle = std::move(it->second.back());
        it->second.pop_back();
        return handle;
      }
    }
    return std::make_unique<platform::NamedMutex>(name);
  }
  void Give(VirtualLibraryMutex handle) {
    const std::string key = Key(handle->name());
    std::lock_guard lock(mu_);
    std::vector<VirtualLibraryMutex>& idle = idle_[key];
    if (idle.empty()) idle.push_back(std::move(handle));
  }

 private:
  static std::string Key(const std::string& name) {
    return platform::MachineRootText() + '\0' + name;
  }
  std::mutex mu_;
  std::map<std::string, std::vector<VirtualLibraryMutex>> idle_;
};

IdleHandles& Handles() {
  static IdleHandles* handles = new IdleHandles;  // workers may outlive static destruction
  return *handles;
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
  VirtualLibraryMutex mutex = Handles().Take(name);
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
  // The lookup only names the library in the trace: none while tracing is
  // off, as this runs for every command.
  std::string serial;
  if (LibraryTraceWriter().enabled()) FindSerialNumber(state, request, &serial);
  if (*handle) {
    TraceLog("###-< RELEASE Mutex [%s] [%d]>-### ", serial.c_str(), HandleNumber(handle->get()));
    // A handle still owned elsewhere (Release refused) is not given back.
    if ((*handle)->Release()) Handles().Give(std::move(*handle));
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
  if (!released_) UnlockVirtualLibrary(state_, request_, &handle_);
}

void ScopedVirtualLibraryLock::Release() {
  if (released_) return;
  UnlockVirtualLibrary(state_, request_, &handle_);
  released_ = true;
}

void ScopedVirtualLibraryLock::Retake() {
  if (!released_) return;
  LockVirtualLibrary(state_, request_, &handle_);
  released_ = false;
}

LibraryLockReleased::LibraryLockReleased(const PassThroughRequest& request)
    : lock_(request.library_lock()) {
  if (lock_ != nullptr) lock_->Release();
}

LibraryLockReleased::~LibraryLockReleased() {
  if (lock_ != nullptr) lock_->Retake();
}

}  // namespace tessera::emulation
