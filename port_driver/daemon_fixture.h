// Test support: the real vhbadrv daemon in its own machine root, and short
// forms of the control codes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_io.h"
#include "port_driver/remote_device_port.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::vhbadrv::testing {

// Path of a test program built into build/tests.
std::string TestProgram(const std::string& name);

// The daemon as a child process; started by the constructor, which waits
// until the control device answers (the test fails if it never does).
class Daemon {
 public:
  Daemon();
  ~Daemon();
  // SIGTERM and wait; returns the exit code.
  int Stop();
  // SIGKILL and wait.
  void Kill();
  void Start();
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  std::unique_ptr<tessera::testing::Subprocess> process_;
};

struct Reply {
  DWORD result = 0;  // 0 or the Win32 error
  std::vector<std::uint8_t> output;
};

Reply Ioctl(const platform::DeviceHandle& handle, DWORD code, std::span<const std::uint8_t> in,
            std::uint32_t out_capacity);

// Opens a device and fails the test if it does not open.
platform::DeviceHandle OpenDevice(std::string_view path);

// IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT on a fresh control handle.
DWORD CreatePortObject(std::string_view uid);

// IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME: *names holds the answer on success.
DWORD GetDosDeviceName(std::string_view uid, rdp::DosDeviceNameBuffer* names);

// The port device path of a port object (the test fails if there is none).
std::string PortPath(std::string_view uid);

// The SCSI port number of a port object (the digit before the last character).
unsigned ScsiPortNumber(std::string_view uid);

// IOCTL_NUMBDR_DEVICES_CONTROLLED on `port`.
DWORD Connect(const platform::DeviceHandle& port, std::uint32_t devices);

// IOCTL_DISCONNECT_WAITING_THREADS on a fresh port handle.
DWORD Disconnect(std::string_view uid);

// Waits (up to 20 s) until `path` exists; false if it never does.
bool WaitForFile(const std::string& path);

}  // namespace tessera::vhbadrv::testing
