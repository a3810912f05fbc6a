// The request worker, the system's main loop: kRequestsPerTarget per virtual
// changer (see remote_device_port.h). It waits in the driver for the next
// request for the port, hands it to the request entry through
// config->RequestCallback, and returns the answer to the driver, until the
// driver fails one of those calls (a disconnect brings that about).
//
// Each worker owns its 131,072-byte request buffer and its port device
// handle; both are given back when it ends. The driver's answer is copied
// into the buffer only up to the buffer's size, and the callback always gets
// the whole buffer, so no answer makes a worker read or write outside it. A
// worker that fails ends alone, with its last error set to the failing
// step's code; an exception in the callback is caught and the request is
// still handed back.
#pragma once

#include <cstdint>

#include "port_client/remote_device_port_config.h"

namespace tessera::portlink {

// The names the threads of a port carry (as the system shows them).
inline constexpr const char* kWorkerThreadName = "PortLinkThread";
inline constexpr const char* kConnectThreadName = "PortLinkConnect";

// Starts one worker thread, detached, for connection number `connection`
// (see driver_supervisor.h, which it tells how it ended).
// config->DosDeviceName must be set and the record must stay valid while the
// worker runs. Returns the worker's thread id (for traces) once it runs;
// throws std::system_error when the thread cannot be started.
int StartRequestWorker(const RemoteDevicePortConfig* config, std::uint64_t connection);

}  // namespace tessera::portlink
