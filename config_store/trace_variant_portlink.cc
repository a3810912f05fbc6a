// The trace writer of a library that traces as PORTLINK.
#include "config_store/trace_log.h"

namespace tessera {

TraceWriter& LibraryTraceWriter() {
  static TraceWriter writer(TraceVariant::kPortlink);
  return writer;
}

}  // namespace tessera
