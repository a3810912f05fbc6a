// RemoteDevicePortConfig: the port configuration that CHGEMU fills and hands
// to RDCConnectToRemoteDevicePortObject. It crosses the libportlink.so
// boundary by address, so its layout is fixed.
//
// Ownership: the caller owns the record. The connect thread and every worker
// keep its address and read it for as long as they run, so the owner frees it
// only after RDCDisconnectFromRemoteDevicePortObject has released the port.
// The connect thread writes DosDeviceName before it starts any worker;
// afterwards every thread only reads the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/driver_buffer.h"

namespace tessera {

// The request entry: called by each worker with its own request buffer,
// concurrently with the other workers. Its result is ignored.
using RemoteDeviceRequestCallback = std::uint32_t (*)(DriverBuffer* request);

// The part of the adapter bus information that the host receives in answer
// to IOCTL_SCSI_GET_INQUIRY_DATA, and so the most PORTLINK reads of it when
// it writes the device map: the 12-byte header and 12 whole inquiry entries.
inline constexpr std::size_t kAdapterBusInfoSize = 1024;

struct RemoteDevicePortConfig {
  // Number of virtual changers on the adapter: the value told to the driver
  // and the number of workers started.
  std::uint32_t DevicesControlled;
  // The adapter UID, zero-terminated.
  char Uid[32];
  // Empty when handed over; the connect thread stores the driver's DOS device
  // name for Uid here.
  char DosDeviceName[64];
  RemoteDeviceRequestCallback RequestCallback;
  // Null, or the adapter bus information (header and inquiry entries), of
  // which the first kAdapterBusInfoSize bytes are read. Null: no device map
  // entries are made.
  const std::uint8_t* AdapterBusInfo;
};
static_assert(offsetof(RemoteDevicePortConfig, DevicesControlled) == 0);
static_assert(offsetof(RemoteDevicePortConfig, Uid) == 4);
static_assert(offsetof(RemoteDevicePortConfig, DosDeviceName) == 36);
static_assert(offsetof(RemoteDevicePortConfig, RequestCallback) == 104);
static_assert(offsetof(RemoteDevicePortConfig, AdapterBusInfo) == 112);
static_assert(sizeof(RemoteDevicePortConfig) == 120);

}  // namespace tessera
