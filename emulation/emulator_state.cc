/*
 * Holds the process-wide emulator state and creates, deletes and looks up the run-time objects
 * that stand beside the device table.
 */
#include "emulation/emulator_state.h"

namespace tessera::emulation {

EmulatorState& ChgemuState() {
  static EmulatorState* state = new EmulatorState();  // never destroyed: workers may outlive exit
  return *state;
}

void InitializeDeviceLocks(EmulatorState& state) {
  auto run_time = std::make_unique<DeviceRunTime[]>(kDeviceTableCapacity);
  for (std::size_t i = 0; i < kDeviceTableCapacity; ++i) {
    run_time[i].CleaningSemaphore = std::make_unique<platform::Semaphore>(1, 1);
  }
  // Assigned only when complete, so a failed allocation leaves the earlier objects in place.
  state.RunTime = std::move(run_time);
}

void DeleteDeviceLocks(EmulatorState& state) { state.RunTime.reset(); }

DeviceRunTime* RunTimeOf(EmulatorState& state, std::uint32_t index) {
  if (!state.RunTime || index >= kDeviceTableCapacity) return nullptr;
  return &state.RunTime[index];
}

}  // namespace tessera::emulation
