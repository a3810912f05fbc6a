// Readiness and status reports to a service manager that asked for them
// (systemd's notification socket, named by NOTIFY_SOCKET). Without the
// variable nothing is sent; a report that cannot be sent is dropped, as the
// service's work does not depend on it.
#pragma once

#include <string_view>

namespace tapeengine {

// Sends one notification ("READY=1", "RELOADING=1", "STOPPING=1",
// "STATUS=..."). True when it was sent.
bool NotifyServiceManager(std::string_view state);

}  // namespace tapeengine
