// RDCCreateRemoteDevicePortObject, RDCRegisterProcessWithDriver and
// RDCUnRegisterProcessWithDriver.
#include <cstring>
#include <mutex>

#include "config_store/trace_log.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "port_client/driver_client.h"
#include "port_client/portlink.h"
#include "port_driver/remote_device_port.h"

namespace tessera::portlink {
namespace {

// The control device handle of the registration calls: one for the process,
// kept open for its life and used by every registration (the driver ties a
// registration to the process, not to a handle), so that registering again
// at every reload or reconnect opens nothing new. A handle whose daemon has
// gone is replaced by the next call.
class ControlHandle {
 public:
  // Sends `code` without buffers, on the kept handle or, when that fails or
  // there is none, on a new one. False with the thread's last error set.
  bool Send(DWORD code, bool* opened) {
    platform::CriticalSectionLock lock(mu_);
    *opened = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!handle_) {
        handle_ = OpenControlDevice();
        if (!handle_) {
          *opened = false;
          return false;
        }
      }
      DWORD returned = 0;
      if (platform::DeviceIoControl(handle_, code, {}, {}, &returned)) return true;
      const DWORD error = GetLastError();
      // An answer of the driver stands; a handle that lost its daemon does not.
      if (error != ERROR_BROKEN_PIPE) return false;
      handle_.Close();
      SetLastError(error);
    }
    return false;
  }

 private:
  platform::CriticalSection mu_;
  platform::DeviceHandle handle_ GUARDED_BY(mu_);
};

ControlHandle& Control() {
  static ControlHandle* control = new ControlHandle;  // workers may outlive static destruction
  return *control;
}

// Asks the driver to create the port for a UID. The control handle is needed just for this one
// call and is not kept, unlike those of Registration.
bool CreatePortObject(const char* uid_text) {
  constexpr const char* kName = "RDCCreateRemoteDevicePortObject";
  std::string_view uid;
  // CheckedUid rejects null and overlong UIDs but lets an empty one through, so emptiness is
  // tested separately.
  if (!CheckedUid(uid_text, &uid) || uid.empty()) return Fail(ERROR_INVALID_PARAMETER);

  platform::DeviceHandle control = OpenControlDevice();
  if (!control) {
    const DWORD error = GetLastError();
    TraceLog("%s: Failed to get handle of driver object %d\n", kName, static_cast<int>(error));
    return Fail(error);
  }
  TraceLog("%s:Driver object opened \n", kName);
  // Zero filling supplies the terminator that the copy below leaves out. A UID of 5 characters
  // fills bytes 0 to 4 and the rest stay zero; the longest, 31 characters, still leaves the last
  // byte of the 32-byte field zero.
  rdp::CreatePortObjectBuffer buffer{};
  std::memcpy(buffer.Uid, uid.data(), uid.size());
  auto bytes = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&buffer), sizeof(buffer));
  DWORD returned = 0;
  // One buffer serves as input and output. Whatever the driver writes back is ignored; only
  // success or failure counts.
  if (!platform::DeviceIoControl(control, rdp::IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT, bytes, bytes,
                                 &returned)) {
    const DWORD error = GetLastError();
    TraceLog("%s: Failed to create device object %d\n", kName, static_cast<int>(error));
    return Fail(error);
  }
  TraceLog("%s:Port Device object created \n", kName);
  return true;
}

bool Registration(const char* name, DWORD code, const char* failure, const char* success) {
  bool opened = false;
  const bool done = Control().Send(code, &opened);
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  if (!opened) {
    TraceLog("%s: Failed to get handle to driver device object %d\n", name,
             static_cast<int>(error));
    return Fail(error);
  }
  TraceLog("%s: Driver object opened", name);
  if (!done) {
    TraceLog(failure, name, static_cast<int>(error));
    return Fail(error);
  }
  TraceLog("%s", success);
  return true;
}

}  // namespace
}  // namespace tessera::portlink

extern "C" std::uint8_t RDCCreateRemoteDevicePortObject(const char* uid) {
  using namespace tessera::portlink;
  return Guarded([uid] { return CreatePortObject(uid); });
}

// Supervise calls this before every reconnect attempt and ignores the result, so a failure there
// shows only in the trace.
extern "C" std::uint8_t RDCRegisterProcessWithDriver() {
  using namespace tessera::portlink;
  return Guarded([] {
    // Every registration re-reads the level, so a changed LEVEL takes effect.
    tessera::LibraryTraceWriter().Initialize();
    return Registration("RDCRegisterProcessWithDriver",
                        tessera::rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER,
                        "%s: Failed in IOCTL_REGISTER_PROCESS_WITH_DRIVER %d\n",
                        "Process registered with driver\n");
  });
}

// Opens a new control handle for the request. The handle of the earlier registration stays in the
// held list and is not closed by this call.
extern "C" std::uint8_t RDCUnRegisterProcessWithDriver() {
  using namespace tessera::portlink;
  return Guarded([] {
    return Registration("RDCUnRegisterProcessWithDriver",
                        tessera::rdp::IOCTL_UNREGISTER_PROCESS_WITH_DRIVER,
                        "%s: Failed in IOCTL_UNREGISTER_PROCESS_WITH_DRIVER %d\n",
                        "Process unregistered with driver\n");
  });
}
