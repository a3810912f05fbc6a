// The fixed waits of the driver's start-up, ended as soon as what they wait
// for is there: each is kept as an upper bound (its limit), so a driver that
// is slow to come still gets the whole of it, and a ready one costs only
// the look that finds it so.
//
// Every look is one connection attempt to a driver device (and for a port
// object one question on it), repeated every millisecond.
//
// Thread safety: any thread; nothing is shared.
#pragma once

#include <chrono>
#include <string_view>

namespace tessera::portlink {

// Until the driver's control device takes a connection (the service
// serves), at most `limit`. True when it does.
bool WaitForDriverServing(std::chrono::nanoseconds limit);

// Until the control device takes no connection any more (the service has
// stopped), at most `limit`. True when it is gone.
bool WaitForDriverGone(std::chrono::nanoseconds limit);

// Until the driver knows the port object `uid` and its port device opens
// (the object has loaded), at most `limit`. True when it has.
bool WaitForPortObject(std::string_view uid, std::chrono::nanoseconds limit);

}  // namespace tessera::portlink
