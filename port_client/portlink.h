// The exports of libportlink.so, the client of the remote device port driver.
//
// Every export returns a one-byte boolean: 1 for success; 0 for failure, with
// the Win32 error of the failing step as the calling thread's last error
// (tessera::GetLastError). No exception leaves the library. Nothing is traced
// until the process has registered (RDCRegisterProcessWithDriver reads the
// debug level); traces go to "PORTLINK.LOG".
//
// The calls come one at a time from their caller's thread; one connect at a
// time per process.
#pragma once

#include <cstdint>

#include "port_client/remote_device_port_config.h"

#define PORTLINK_API __attribute__((visibility("default")))

extern "C" {

// Starts the driver service "vhbadrv" and waits until it serves (its control
// device takes connections), at most 1500 ms. Fails with 1056 when it runs
// already.
PORTLINK_API std::uint8_t RDCLoadRemoteDevicePort();

// Stops the service and waits until its control device is gone, at most
// 1500 ms. Fails with 1062 when it is not running.
PORTLINK_API std::uint8_t RDCUnLoadRemoteDevicePort();

// Asks the driver for the port object of `uid` (1 to 31 characters,
// zero-terminated; otherwise fails with 87). Fails with 183 when it exists.
PORTLINK_API std::uint8_t RDCCreateRemoteDevicePortObject(const char* uid);

// Waits until the driver knows the port object of `uid` and its port device
// opens (a new object after the driver's restart), at most `limit_ms`
// (scaled). Fails with 121 when it has not by then, with 87 for a `uid` as
// RDCCreateRemoteDevicePortObject refuses it.
PORTLINK_API std::uint8_t RDCWaitForRemoteDevicePortObject(const char* uid,
                                                            std::uint32_t limit_ms);

// Reads the trace level, then registers the calling process with the driver.
PORTLINK_API std::uint8_t RDCRegisterProcessWithDriver();

// Withdraws the process's registration.
PORTLINK_API std::uint8_t RDCUnRegisterProcessWithDriver();

// Connects the port of config->Uid: writes the SCSI device map entries from
// config->AdapterBusInfo (when not null), tells the driver
// config->DevicesControlled, and starts rdp::kRequestsPerTarget workers per
// device, each of which serves the driver's requests through
// config->RequestCallback. Returns once
// the workers wait in the driver, or on failure (13: Uid empty; 87: config or
// callback null, or Uid not terminated; else the failing step's error, 2404
// while the port is connected). `config` stays owned by the caller and must
// stay valid until RDCDisconnectFromRemoteDevicePortObject has released the
// workers; the connect writes config->DosDeviceName.
PORTLINK_API std::uint8_t RDCConnectToRemoteDevicePortObject(
    tessera::RemoteDevicePortConfig* config);

// Presents a changed configuration on the port that this process has
// connected with `config`, without disconnecting it: the driver is told
// `devices`, the device map entries become those of `adapter_bus_info`
// (kAdapterBusInfoSize bytes; null: left alone), in one registry
// transaction, and workers are started or let go to rdp::kRequestsPerTarget
// per device. The host side, the workers that stay and the requests in
// flight are not touched. On success config->DevicesControlled and
// config->AdapterBusInfo take the new values (`adapter_bus_info` must then
// stay valid as the connection's, as the connect's did). Fails, with
// nothing changed, with the driver's refusal (1816: more devices than its
// MaxDevicesControlled setting) or 1167 when the port is not connected by
// this process; a failure after the driver took the number puts its old
// number back. Waits for new workers as the connect does.
PORTLINK_API std::uint8_t RDCReconfigureRemoteDevicePortObject(
    tessera::RemoteDevicePortConfig* config, std::uint32_t devices,
    const std::uint8_t* adapter_bus_info);

// Releases every waiting worker of the port of `uid` (from any process),
// removes its device map entries and waits 2000 ms for the workers to end.
// The port object stays.
PORTLINK_API std::uint8_t RDCDisconnectFromRemoteDevicePortObject(const char* uid);

}  // extern "C"
