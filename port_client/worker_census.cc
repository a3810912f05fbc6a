#include "port_client/worker_census.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace tessera::portlink {
namespace {

struct Counts {
  unsigned started = 0;    // not yet ended
  unsigned ready = 0;      // of those, with their port device open
  unsigned releasing = 0;  // of those, let go and about to end
};

struct Census {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint64_t, Counts> by_connection;  // guarded by mu
  unsigned running = 0;                           // guarded by mu
};

Census& State() {
  static Census* census = new Census;  // workers may outlive static destruction
  return *census;
}

}  // namespace

void CensusWorkerStarted(std::uint64_t connection) {
  Census& c = State();
  std::lock_guard lock(c.mu);
  ++c.by_connection[connection].started;
  ++c.running;
}

void CensusWorkerReady(std::uint64_t connection) {
  Census& c = State();
  {
    std::lock_guard lock(c.mu);
    ++c.by_connection[connection].ready;
  }
  c.changed.notify_all();
}

void CensusWorkerEnded(std::uint64_t connection, bool was_ready, bool released) {
  Census& c = State();
  {
    std::lock_guard lock(c.mu);
    auto it = c.by_connection.find(connection);
    if (it != c.by_connection.end()) {
      Counts& counts = it->second;
      if (was_ready && counts.ready > 0) --counts.ready;
      if (released && counts.releasing > 0) --counts.releasing;
      if (counts.started > 0) --counts.started;
      if (counts.started == 0) c.by_connection.erase(it);
    }
    if (c.running > 0) --c.running;
  }
  c.changed.notify_all();
}

void CensusReleasing(std::uint64_t connection, int count) {
  Census& c = State();
  std::lock_guard lock(c.mu);
  auto it = c.by_connection.find(connection);
  if (it == c.by_connection.end()) return;
  unsigned& releasing = it->second.releasing;
  releasing = count >= 0 ? releasing + static_cast<unsigned>(count)
                         : releasing - std::min(releasing, static_cast<unsigned>(-count));
}

unsigned ConnectionWorkers(std::uint64_t connection) {
  Census& c = State();
  std::lock_guard lock(c.mu);
  auto it = c.by_connection.find(connection);
  if (it == c.by_connection.end()) return 0;
  return it->second.started - std::min(it->second.started, it->second.releasing);
}

unsigned RunningWorkers() {
  Census& c = State();
  std::lock_guard lock(c.mu);
  return c.running;
}

bool WaitForWorkersReady(std::uint64_t connection, std::chrono::nanoseconds limit) {
  Census& c = State();
  std::unique_lock lock(c.mu);
  return c.changed.wait_for(lock, limit, [&] {
    auto it = c.by_connection.find(connection);
    return it == c.by_connection.end() || it->second.ready >= it->second.started;
  });
}

bool WaitForNoWorkers(std::chrono::nanoseconds limit) {
  Census& c = State();
  std::unique_lock lock(c.mu);
  return c.changed.wait_for(lock, limit, [&] { return c.running == 0; });
}

}  // namespace tessera::portlink
