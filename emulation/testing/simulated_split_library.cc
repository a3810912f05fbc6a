/*
 * Runs a simulated tape library and lays the process-wide emulation state over it, so that the
 * commands a request causes end up in the simulator's log. The constructor prepares the simulator
 * from the options; Start launches it, takes over its address, builds the device table and then
 * installs the changer. Log and Commands read back what arrived.
 */
#include "emulation/testing/simulated_split_library.h"

#include "emulation/cleaning_cartridge.h"
#include "emulation/emulator_state.h"

namespace tessera::emulation::testing {

std::string SplitLibraryDescription(const std::string& extra, const std::string& cleaning_tag) {
  return "vendor SIMLIB\n"
         "product SPLIT LIBRARY\n"
         "revision 1.00\n"
         "serial ABC123\n"
         "transport 1 0x0000\n"
         "data_transfer 4 0x0001\n"
         "import_export 2 0x0010\n"
         "storage 10 0x0020\n"
         "cartridge 0x0020 A00001 A00002 A00003 A00004\n"
         "cartridge 0x0025 B00001 B00002 B00003\n"
         "cleaning 0x0029 " + cleaning_tag + "\n" + extra;
}

// The members options_ and then simulator_ are initialized in declaration order, so the simulator
// must read options_, not the moved-from parameter.
SimulatedSplitLibrary::SimulatedSplitLibrary(SimulatedSplitOptions options)
    : options_(std::move(options)),
      simulator_(std::make_unique<changer_sim::testing::SimulatedLibrary>(
          SplitLibraryDescription(options_.extra_description, options_.cleaning_tag),
          options_.simulator_args)) {}

bool SimulatedSplitLibrary::Start() {
  if (!simulator_->Start()) return false;
  // BuildSplitLibrary copies this address into entry 0, so it has to be replaced first.
  const cdbxfer::Absl& a = simulator_->absl();
  options_.physical.absl =
      Absl{static_cast<std::uint16_t>(a.board), static_cast<std::uint16_t>(a.bus),
           static_cast<std::uint16_t>(a.id), static_cast<std::uint16_t>(a.lun)};
  EmulatorState& state = ChgemuState();
  BuildSplitLibrary(state, options_.physical, options_.virtual_libraries, options_.maps_built);
  state.Changer = NewCdbxferChanger();
  if (options_.learn_cleaning_cartridge) {
    ParentLibrary parent;
    parent.entry = &state.Table.Devices[0];
    parent.run_time = RunTimeOf(state, 0);
    parent.changer = state.Changer.get();
    parent.absl = options_.physical.absl;
    // LearnCleaningCartridge runs under the physical library's lock, which exists once
    // BuildSplitLibrary has run.
    platform::CriticalSectionLock hold(parent.run_time->Lock);
    LearnCleaningCartridge(state, parent);
  }
  return true;
}

std::vector<changer_sim::testing::LoggedCommand> SimulatedSplitLibrary::Log() const {
  return changer_sim::testing::ReadCommandLog(simulator_->command_log());
}

std::vector<changer_sim::testing::LoggedCommand> SimulatedSplitLibrary::Commands() const {
  std::vector<changer_sim::testing::LoggedCommand> out;
  for (auto& c : Log()) {
    // 0x03 is REQUEST SENSE.
    if (c.op != 0x03) out.push_back(c);
  }
  return out;
}

}  // namespace tessera::emulation::testing
