/*
 * Holds the one configuration that new requests are served with and swaps it under a mutex. Each
 * reader takes its own shared_ptr, so a replaced configuration lives until its last request ends.
 * Beside that it makes and clears the run-time objects of the table entries, and compares counts
 * to tell whether a configuration's element maps are still current.
 */
#include "emulation/emulator_state.h"

#include <mutex>
#include <utility>

namespace tessera::emulation {
namespace {

struct Served {
  std::mutex mu;
  std::shared_ptr<EmulatorState> state = std::make_shared<EmulatorState>();
};

Served& TheServed() {
  static Served* served = new Served;  // never destroyed: workers may outlive exit
  return *served;
}

}  // namespace

std::shared_ptr<EmulatorState> ServedChgemuState() {
  Served& served = TheServed();
  std::lock_guard lock(served.mu);
  return served.state;
}

void ServeChgemuState(std::shared_ptr<EmulatorState> state) {
  Served& served = TheServed();
  std::shared_ptr<EmulatorState> before;
  {
    std::lock_guard lock(served.mu);
    before = std::exchange(served.state, std::move(state));
  }
  // Freed here, outside the lock, unless requests still hold it.
}

// The reference does not keep the state alive: it is good only until the next ServeChgemuState.
EmulatorState& ChgemuState() { return *ServedChgemuState(); }

void InitializeDeviceLocks(EmulatorState& state) {
  std::vector<std::shared_ptr<DeviceRunTime>> run_time(kDeviceTableCapacity);
  for (auto& entry : run_time) {
    entry = std::make_shared<DeviceRunTime>();
    entry->CleaningSemaphore = std::make_unique<platform::Semaphore>(1, 1);
  }
  state.RunTime = std::move(run_time);
  state.MapsReadAt.assign(kDeviceTableCapacity, 0);
}

void DeleteDeviceLocks(EmulatorState& state) {
  state.RunTime.clear();
  state.MapsReadAt.clear();
}

DeviceRunTime* RunTimeOf(EmulatorState& state, std::uint32_t index) {
  if (index >= state.RunTime.size()) return nullptr;
  return state.RunTime[index].get();
}

// The caller holds the library's Lock, which the analysis cannot name here.
bool MapsCurrent(const EmulatorState& state, std::uint32_t index) NO_THREAD_SAFETY_ANALYSIS {
  if (index >= state.RunTime.size() || index >= state.MapsReadAt.size()) return false;
  const DeviceRunTime& rt = *state.RunTime[index];
  // At first 0 stands against an epoch of 1, so not current; MarkMapsRead makes it 1 against 1,
  // the next MarkMapsStale 1 against 2.
  return state.MapsReadAt[index] == rt.MapsEpoch;
}

void MarkMapsRead(EmulatorState& state, std::uint32_t index) NO_THREAD_SAFETY_ANALYSIS {
  if (index >= state.RunTime.size() || index >= state.MapsReadAt.size()) return;
  state.MapsReadAt[index] = state.RunTime[index]->MapsEpoch;
}

// The count is in the shared object, so one step outdates the maps of every configuration sharing
// it.
void MarkMapsStale(DeviceRunTime& physical) { ++physical.MapsEpoch; }

}  // namespace tessera::emulation
