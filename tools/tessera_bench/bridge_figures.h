// What the SCSI generic bridge costs an unmodified program, on the demo's
// library served by the real tape engine: TEST UNIT READY per command of
// `sg_turs -n N` through `tessera-sg` against the host library's kept
// connection (scsi_host::HostAdapter, the same virtual changer), each
// taken three times in turn; and the start of `tessera-sg true` against
// `true` alone (the median of many).
//
// Not thread-safe; the main thread runs it.
#pragma once

#include <atomic>
#include <ostream>
#include <vector>

#include "tools/tessera_bench/report.h"

namespace tessera::bench {

struct BridgeFigures {
  bool measured = false;        // sg_turs is installed and the run went through
  int commands = 0;             // per sg_turs run
  double bridge_us = 0;         // per command through the bridge (median of the runs)
  double host_us = 0;           // per command on the host library's kept connection
  double bridged_true_ms = 0;   // `tessera-sg true`, start to exit (median)
  double true_ms = 0;           // `true` alone
  int errors = 0;
};

// Throws std::runtime_error when the machine cannot be set up.
BridgeFigures MeasureBridge(bool quick, const std::atomic<bool>& stop, std::ostream& progress);

void PrintBridgeFigures(std::ostream& out, const BridgeFigures& f);
// Through the bridge at most 2x the kept connection per command;
// `tessera-sg true` at most 1.3 ms.
std::vector<Verdict> BridgeTargets(const BridgeFigures& f);

}  // namespace tessera::bench
