// RDCCreateRemoteDevicePortObject, RDCRegisterProcessWithDriver and
// RDCUnRegisterProcessWithDriver.
#include <cstring>
#include <mutex>
#include <vector>

#include "config_store/trace_log.h"
#include "outside/vhbadrv/remote_device_port.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "port_client/driver_client.h"
#include "port_client/portlink.h"

namespace tessera::portlink {
namespace {

// The control device handles of the registration calls stay open for the
// life of the process, as the driver may tie a registration to its handle.
class HeldHandles {
 public:
  // Takes ownership of the handle. Nothing removes entries, so the list grows by one with each
  // registration or unregistration that opened the device.
  void Keep(platform::DeviceHandle handle) {
    // Exports may run on several threads at once, for example a client's thread and the
    // supervising connect thread, and both append to the same vector.
    platform::CriticalSectionLock lock(mu_);
    handles_.push_back(std::move(handle));
  }

 private:
  platform::CriticalSection mu_;
  std::vector<platform::DeviceHandle> handles_ GUARDED_BY(mu_);
};

// The static is built on first use, and C++ guarantees that concurrent first calls build it only
// once.
HeldHandles& Held() {
  static HeldHandles held;
  return held;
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

// Shared body of the register and unregister exports, which differ in control code and trace
// texts. `failure` is a format string that must take the name (%s) and then the error (%d), while
// `success` is printed as plain text.
bool Registration(const char* name, DWORD code, const char* failure, const char* success) {
  platform::DeviceHandle control = OpenControlDevice();
  if (!control) {
    const DWORD error = GetLastError();
    TraceLog("%s: Failed to get handle to driver device object %d\n", name,
             static_cast<int>(error));
    return Fail(error);
  }
  TraceLog("%s: Driver object opened", name);
  DWORD returned = 0;
  const bool done = platform::DeviceIoControl(control, code, {}, {}, &returned);
  // Must be read before Keep and the traces run, as they may overwrite the thread's last error.
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  // The handle is kept whether or not the call succeeded. `control` is moved from here and must
  // not be used below.
  Held().Keep(std::move(control));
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
