// The trace writer of a library that traces as CHGEMU.
#include "config_store/trace_log.h"

namespace tessera {

TraceWriter& LibraryTraceWriter() {
  static TraceWriter writer(TraceVariant::kChgemu);
  return writer;
}

}  // namespace tessera
