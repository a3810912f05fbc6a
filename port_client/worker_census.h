// The request workers of this process, counted: how many run, and how many
// of a connection have their port device open. A connect waits until every
// worker it started is there, and a disconnect until its released workers
// have ended, each at most as long as the fixed pause it replaces (3000 and
// 2000 ms, scaled), so a tape engine that reloads its configuration leaves
// its virtual changers unanswered for milliseconds instead of seconds.
//
// Process-wide, like the connect's own event and outcome: one connected port
// per process.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessera::portlink {

// Called on the thread that starts a worker of `connection`, before it
// starts it; every started worker is reported ended once.
void CensusWorkerStarted(std::uint64_t connection);
// The worker has opened its port device and goes to wait for requests.
void CensusWorkerReady(std::uint64_t connection);
// `was_ready`: it had reported CensusWorkerReady; `released`: it ended
// because the driver let it go (one of CensusReleasing's).
void CensusWorkerEnded(std::uint64_t connection, bool was_ready, bool released = false);

// `count` workers of `connection` are being let go and end at their next
// wait: they no longer count as serving it. A negative count takes that
// back (the driver did not take the release).
void CensusReleasing(std::uint64_t connection, int count);
// The workers of `connection` that serve it: started, not ended and not
// let go.
unsigned ConnectionWorkers(std::uint64_t connection);

// Workers of any connection that have started and not ended.
unsigned RunningWorkers();

// Until every started worker of `connection` is ready or has ended, or
// `limit` has passed; true when none is still on its way.
bool WaitForWorkersReady(std::uint64_t connection, std::chrono::nanoseconds limit);
// Until no worker runs, or `limit` has passed; true when none runs.
bool WaitForNoWorkers(std::chrono::nanoseconds limit);

}  // namespace tessera::portlink
