// The common procedure of the commands that go to the physical changer as
// they are: find the physical library, enter its Lock, send the command,
// fetch the sense on failure, leave the Lock.
#pragma once

#include <cstdint>

#include "emulation/command_handler.h"
#include "platform/sync.h"

namespace tessera::emulation {

// `trace_raw(parent)` traces the line before the raw call; `raw(parent)`
// sends the command and returns the raw result; `on_success(parent)` may
// rewrite the answer of a successful command, still under the Lock.
template <typename TraceRaw, typename Raw, typename OnSuccess>
std::uint32_t ForwardCommand(EmulatorState& state, PassThroughRequest& request, const char* handler,
                             TraceRaw trace_raw, Raw raw, OnSuccess on_success) {
  request.set_scsi_status(kStatusGood);
  TraceCalling(handler, request);
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, handler, &parent)) return 1;

  platform::CriticalSectionLock lock(parent.run_time->Lock);
  trace_raw(parent);
  const std::uint32_t result = raw(parent);
  if (result == 0) on_success(parent);
  FinishRawCommand(state, request, handler, parent, result);
  TraceReturned(handler, request, result);
  return result;
}

inline void NoRewrite(const ParentLibrary&) {}

}  // namespace tessera::emulation
