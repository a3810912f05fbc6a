// The trace writer of a library that traces as CHGEMU.
#include "config_store/trace_log.h"

namespace tessera {

TraceWriter& LibraryTraceWriter() {
  // Never destroyed: detached worker threads may still trace while the
  // process exits.
  static TraceWriter* writer = new TraceWriter(TraceVariant::kChgemu);
  return *writer;
}

}  // namespace tessera
