// A test's machine root with changer-sim running as the physical library, and
// CHGEMU's process-wide state holding that library split into virtual
// libraries, its changer the raw SCSI command library.
//
// The simulated library: picker 0x0000, drives 0x0001-0x0004, mail slots
// 0x0010-0x0011, slots 0x0020-0x0029; data cartridges "A00001".."A00004" in
// 0x0020-0x0023 and "B00001".."B00003" in 0x0025-0x0027, the cleaning
// cartridge "CLN001" in 0x0029.
//
// One per test (the state is the process's); not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulation/testing/split_library.h"
#include "outside/changer_sim/sim_process.h"
#include "testing/machine_root.h"

namespace tessera::emulation::testing {

struct SimulatedSplitOptions {
  PhysicalLibraryLayout physical;
  std::vector<VirtualLibraryLayout> virtual_libraries = TwoWaySplit();
  bool maps_built = true;
  std::string extra_description;            // more description lines
  std::vector<std::string> simulator_args;  // such as {"--fault", "fail_move 1"}
  std::string cleaning_tag = "CLN001";      // the cleaning cartridge's volume tag
  // Learn the cleaning cartridge as the start-up does (it reads the library).
  bool learn_cleaning_cartridge = false;
};

class SimulatedSplitLibrary {
 public:
  explicit SimulatedSplitLibrary(SimulatedSplitOptions options = {});
  SimulatedSplitLibrary(const SimulatedSplitLibrary&) = delete;
  SimulatedSplitLibrary& operator=(const SimulatedSplitLibrary&) = delete;

  // Starts the simulator and fills the state. False (with Output()) when the
  // simulator does not come up.
  bool Start();
  std::string Output() const { return simulator_->Output(); }

  // The commands that reached the library so far.
  std::vector<changer_sim::testing::LoggedCommand> Log() const;
  // The log without REQUEST SENSE.
  std::vector<changer_sim::testing::LoggedCommand> Commands() const;

  const SimulatedSplitOptions& options() const { return options_; }
  changer_sim::testing::SimulatedLibrary& simulator() { return *simulator_; }

 private:
  tessera::testing::ScopedMachineRoot root_;
  SimulatedSplitOptions options_;
  std::unique_ptr<changer_sim::testing::SimulatedLibrary> simulator_;
};

// The description file of the library above.
std::string SplitLibraryDescription(const std::string& extra = "",
                                    const std::string& cleaning_tag = "CLN001");

}  // namespace tessera::emulation::testing
