// Placeholder until the writer lands.
#include "config_store/trace_log.h"
