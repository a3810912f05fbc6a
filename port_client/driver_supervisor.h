// Keeps a connected port connected when the driver daemon dies under it.
//
// A daemon that dies (killed, crashed) breaks every worker's connection: the
// workers' driver calls fail with ERROR_BROKEN_PIPE and they end. Without
// help the virtual changers would stay dead until the tape engine restarts.
// So the connect thread, idle after a successful connect, supervises: on the
// first worker of the current connection that ends with a broken connection
// it says so on stderr (the tape engine's log) and in the trace, starts the
// driver service again through the service manager, registers the process
// and connects the port once more with the same configuration, retrying with
// a growing pause (kFirstRetryMs doubling up to kLastRetryMs, scaled by the
// platform clock) until it succeeds or the port is disconnected.
//
// A disconnect (ERROR_OPERATION_ABORTED to the workers) is no failure: it
// ends the supervision, and EndSupervision waits for a reconnect in
// progress, so no worker of a new connection outlives the caller's
// configuration.
//
// Process-wide, like the connect's own event and outcome: one connected port
// per process.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/win32_types.h"
#include "port_client/remote_device_port_config.h"

namespace tessera::portlink {

inline constexpr DWORD kFirstRetryMs = 250;
inline constexpr DWORD kLastRetryMs = 8000;

// A connect begins: later reports of the workers of earlier connections are
// ignored. Returns the new connection's number, which its workers carry.
std::uint64_t BeginConnection();

// A worker of connection `connection` has ended with `error`.
void WorkerEnded(std::uint64_t connection, DWORD error);

// The connection whose workers serve now (0 before the first connect).
std::uint64_t CurrentConnection();

// Held by a connect (the first and every reconnect) and by a
// reconfiguration for their whole course: each reads and changes the port's
// configuration record, its device map entries and its workers.
std::mutex& ConnectionLock();

// Runs on the connect thread after a successful connect, until the port is
// disconnected. `reconnect` makes the connect again (the device map entries,
// the number of devices, the workers) and returns its error; it is called
// with the connection number that its workers are to carry.
void Supervise(RemoteDevicePortConfig* config,
               const std::function<DWORD(RemoteDevicePortConfig*, std::uint64_t)>& reconnect);

// The port is being disconnected: no reconnect from now on. Returns once no
// reconnect is in progress.
void EndSupervision();

}  // namespace tessera::portlink
