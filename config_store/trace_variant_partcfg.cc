// The trace writer of a library that traces as PARTCFG.
#include "config_store/trace_log.h"

namespace tessera {

TraceWriter& LibraryTraceWriter() {
  static TraceWriter writer(TraceVariant::kPartcfg);
  return writer;
}

}  // namespace tessera
