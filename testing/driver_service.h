// Stops the driver service "vhbadrv" of the test's machine, if it runs: it
// outlives the processes that started it, so a test that ran a tape engine
// stops it in its TearDown.
#pragma once

namespace tessera::testing {

void StopDriverService();

}  // namespace tessera::testing
