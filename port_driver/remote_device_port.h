// The remote device port driver's interface: its devices, control codes and
// the buffers they take. The driver daemon (vhbadrv) serves it; PORTLINK and
// the tools call it through platform/device_io.h.
//
// Devices:
//   kControlDevicePath   "\\.\RemoteDevDir\RemoteDeviceObject"
//   port device          "\\." + the port's DOS device name from its twelfth
//                        character on, e.g. "\DosDevices\RemoteDevicePort0"
//                        -> "\\.\RemoteDevicePort0"
//   host side            the SCSI port name, e.g. "\\.\Scsi3:" (run/scsi/Scsi3);
//                        exists while the port is connected
//
// Buffer sizes are exact unless a code below says otherwise: an input of another length, or an
// output capacity below the answer's size, is answered with ERROR_INVALID_PARAMETER (87) and the
// connection is closed; so is a code the device does not know (ERROR_INVALID_FUNCTION, 1). Other
// errors leave the connection open.
//
// Only the machine's owner (and root) may connect: the sockets are mode 0600
// in folders of mode 0700, and the daemon answers any other peer with
// ERROR_ACCESS_DENIED (5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/driver_buffer.h"

namespace tessera::rdp {

// Device type 0x1099, read access, buffered transfer.
inline constexpr std::uint32_t IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT = 0x10994008;
inline constexpr std::uint32_t IOCTL_NUMBDR_DEVICES_CONTROLLED = 0x10994010;
inline constexpr std::uint32_t IOCTL_THREAD_WAIT_FOR_COMMAND = 0x10994014;
inline constexpr std::uint32_t IOCTL_THREAD_RESULTS_AVAILABLE = 0x10994018;
inline constexpr std::uint32_t IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME = 0x1099401C;
inline constexpr std::uint32_t IOCTL_DISCONNECT_WAITING_THREADS = 0x10994020;
inline constexpr std::uint32_t IOCTL_REGISTER_PROCESS_WITH_DRIVER = 0x10994024;
inline constexpr std::uint32_t IOCTL_UNREGISTER_PROCESS_WITH_DRIVER = 0x10994028;
// Results of the held request and the wait for the next in one call.
inline constexpr std::uint32_t IOCTL_THREAD_RESULTS_AND_WAIT = 0x1099402C;
// A connected port's new number of devices, and workers let go, for a
// configuration presented anew without disconnecting (see below).
inline constexpr std::uint32_t IOCTL_UPDATE_DEVICES_CONTROLLED = 0x10994030;
inline constexpr std::uint32_t IOCTL_RELEASE_WAITING_THREADS = 0x10994034;

inline constexpr std::string_view kControlDevicePath = "\\\\.\\RemoteDevDir\\RemoteDeviceObject";

// The service.
inline constexpr std::string_view kServiceName = "vhbadrv";
inline constexpr std::string_view kServiceDisplayName = "RemoteDevicePort";
inline constexpr std::string_view kImagePath = "\\drivers\\vhbadrv.sys";
inline constexpr std::string_view kParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\vhbadrv\\Parameters";
inline constexpr std::string_view kNumberOfPortsValue = "NumberOfRemoteDevicePorts";
// The most devices a port may control; 0 or missing: no limit.
inline constexpr std::string_view kMaxDevicesValue = "MaxDevicesControlled";

// Port names.
inline constexpr std::size_t kUidSize = 32;          // UID text with its terminator
inline constexpr std::size_t kDosPrefixLength = 11;  // "\DosDevices", dropped by callers
inline constexpr char kDosDeviceFormat[] = "\\DosDevices\\RemoteDevicePort%u";
inline constexpr char kScsiPortFormat[] = "\\\\.\\Scsi%u:";
// SCSI port numbers are single digits (the device map entries take one).
inline constexpr unsigned kMaxScsiPorts = 10;

// The DOS device name of the port object with index `index`.
inline std::string DosDeviceName(unsigned index) {
  char name[64];
  std::snprintf(name, sizeof(name), kDosDeviceFormat, index);
  return name;
}

// The SCSI port name of SCSI port `number`, which is also its host device path.
inline std::string ScsiPortName(unsigned number) {
  char name[64];
  std::snprintf(name, sizeof(name), kScsiPortFormat, number);
  return name;
}

// The port device path callers make from a DOS device name: "\\." and the
// name from its twelfth character on. Empty when the name is too short.
inline std::string PortDevicePath(std::string_view dos_device_name) {
  if (dos_device_name.size() <= kDosPrefixLength) return {};
  return "\\\\." + std::string(dos_device_name.substr(kDosPrefixLength));
}

// IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT (control device), input and output.
// Uid: 1 to 31 characters, zero-terminated; UIDs are compared exactly.
// ERROR_ALREADY_EXISTS (183) for a UID that has a port object;
// ERROR_NO_MORE_ITEMS (259) when all ten SCSI port numbers are taken.
struct CreatePortObjectBuffer {
  char Uid[kUidSize];
};
static_assert(sizeof(CreatePortObjectBuffer) == 32);

// IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME (control device), input and output:
// Uid at 0 on input; the answer repeats it and adds the port's DOS device
// name at 32 and its SCSI port name at 96, both zero-terminated.
// ERROR_FILE_NOT_FOUND (2) for a UID without a port object.
struct DosDeviceNameBuffer {
  char Uid[kUidSize];
  char DosDeviceName[64];
  char ScsiPortName[64];
};
static_assert(sizeof(DosDeviceNameBuffer) == 160);
static_assert(offsetof(DosDeviceNameBuffer, Uid) == 0);
static_assert(offsetof(DosDeviceNameBuffer, DosDeviceName) == 32);
static_assert(offsetof(DosDeviceNameBuffer, ScsiPortName) == 96);

// IOCTL_NUMBDR_DEVICES_CONTROLLED (port device), input and output: connects
// the port for the calling process and opens its host side.
// ERROR_DEVICE_IN_USE (2404) while the port is connected by a process that is
// still alive and has not disconnected it (also the caller itself): the
// caller's earlier connection is still standing, and it answers 2404 by
// disconnecting, registering again and connecting once more. Closing the
// handle does not disconnect; the connection lasts until
// IOCTL_DISCONNECT_WAITING_THREADS, the death of the connecting process, or
// a stop of the daemon.
struct DevicesControlledBuffer {
  std::uint32_t NumberOfDevices;
};
static_assert(sizeof(DevicesControlledBuffer) == 4);

// Requests of one target (path and target id) that the driver hands to
// workers at a time; the target's further requests wait in the port's queue.
// A caller that starts this many workers per device has every target served
// while another waits: one command of a changer that waits long (a load
// waiting for the shared cleaning cartridge) then holds up neither the
// changer's other commands nor another changer's.
inline constexpr unsigned kRequestsPerTarget = 4;

// IOCTL_UPDATE_DEVICES_CONTROLLED (port device), input and output: the port,
// connected by the calling process, now controls that many devices; it stays
// connected throughout, its host side and its workers too. The number is
// what IOCTL_NUMBDR_DEVICES_CONTROLLED took. ERROR_NOT_ENOUGH_QUOTA (1816)
// above the "MaxDevicesControlled" setting (which NUMBDR honours too),
// ERROR_NOT_OWNER (288) when the port is not this process's connection.
//
// IOCTL_RELEASE_WAITING_THREADS (port device), input 4 bytes (a count), no
// output: that many of the port's workers end, each at its next wait for a
// command (one waiting now at once), which fails with ERROR_CANCELLED
// (1223); a worker holding a request answers it first. Only for the port's
// own process (ERROR_NOT_OWNER otherwise).
struct ReleaseThreadsBuffer {
  std::uint32_t NumberOfThreads;
};
static_assert(sizeof(ReleaseThreadsBuffer) == 4);

// IOCTL_THREAD_WAIT_FOR_COMMAND (port device): input kDriverBufferSize bytes
// (ignored) or none, output capacity at least kDriverBufferSize. Blocks until
// a host request for the port arrives and answers it as a DriverBuffer. A
// pass-through request has its block at IoBuffer[0] with
// SenseInfoOffset = kDriverSenseOffset and DataBuffer = kDriverDataOffset,
// and for data-out its data there. The answer is only the record's
// meaningful prefix: the header, and for a pass-through the block, the sense
// area and the data-out bytes; the rest of the record is zero, so the caller
// must hold zeroes beyond the returned length. Fails with
// ERROR_OPERATION_ABORTED (995) when the port is not connected or gets
// disconnected.
//
// IOCTL_THREAD_RESULTS_AVAILABLE (port device): the same record after the
// request entry, as a prefix of kDriverBufferHeaderSize to kDriverBufferSize
// bytes in (any other length is malformed); no output. The bytes the prefix
// leaves out count as zero, so it must reach as far as the answer does: for a
// pass-through the end of the sense area and DataTransferLength bytes of data
// (kDriverBufferHeaderSize + kDriverDataOffset + DataTransferLength), for a
// query ReturnedLength bytes of IoBuffer. Completes the request this
// connection holds. A request that timed out or was cancelled is discarded
// and the call still succeeds; ERROR_INVALID_FUNCTION (1) when the
// connection holds no request at all.
//
// IOCTL_THREAD_RESULTS_AND_WAIT (port device): IOCTL_THREAD_RESULTS_AVAILABLE
// with its input, then IOCTL_THREAD_WAIT_FOR_COMMAND with its output, in one
// exchange: a worker that answers and waits again crosses to the driver once
// per request instead of twice. When the results part fails (1, or a
// malformed record) nothing waits and that error is the answer.
//
// IOCTL_DISCONNECT_WAITING_THREADS (port device), IOCTL_REGISTER_PROCESS_WITH_DRIVER
// and IOCTL_UNREGISTER_PROCESS_WITH_DRIVER (control device): no buffers
// (input length 0), always succeed.
//
// Host side requests: see host_request.h for the records and replies and
// driver.h for the time-outs and the errors a host can get.

}  // namespace tessera::rdp
