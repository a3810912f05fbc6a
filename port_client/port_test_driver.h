// Test support for PORTLINK: the driver service "vhbadrv" installed in the
// test's machine root with its image naming the real daemon, the system's
// own registry keys that the tests need, and a host program's side of the
// virtual adapter (run/scsi/ScsiN) and of the control device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_types.h"

namespace tessera::portlink_testing {

// Installs the service (not started) and places its image file; creates the
// keys that a Windows machine has from boot: the SCSI device map
// "HARDWARE\Devicemap\Scsi" (volatile) and the event log's "System" key under
// the services key. The destructor stops the daemon, whatever state the
// test left.
class DriverService {
 public:
  DriverService();
  ~DriverService();
  DriverService(const DriverService&) = delete;
  DriverService& operator=(const DriverService&) = delete;

  // Starts the service directly, without PORTLINK.
  bool Start();
  void Stop();
};

// The names the driver gives the port of `uid`; empty when it has none.
struct PortNames {
  std::string dos_device_name;
  std::string scsi_port_name;
  int scsi_port = -1;
};
PortNames QueryPort(const std::string& uid);

// One pass-through request from a host program, for `target` on bus 0 of
// the adapter at SCSI port `scsi_port`.
struct HostAnswer {
  DWORD result = 0;  // the I/O control's result
  std::uint8_t scsi_status = 0;
  std::vector<std::uint8_t> data;  // data-in bytes returned
};
HostAnswer HostPassThrough(int scsi_port, std::uint8_t target, std::uint8_t opcode,
                           std::uint32_t data_in_length);

// The number of threads of this process that carry `name`.
int ThreadsNamed(const std::string& name);

}  // namespace tessera::portlink_testing
