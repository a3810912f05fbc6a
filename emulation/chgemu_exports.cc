// The start-up exports of libchgemu.so and its attach and detach traces.
// Each catches everything, so that no exception reaches the tape engine.
#include <cstdint>

#include "config_store/trace_log.h"
#include "config_store/virtual_library_check.h"
#include "emulation/emulator_reload.h"
#include "emulation/emulator_startup.h"

#define CHGEMU_API extern "C" __attribute__((visibility("default")))

using tessera::emulation::ServedChgemuState;

// Each holds the served configuration for its whole call: a close or a
// reload serves another meanwhile.
CHGEMU_API std::uint32_t CHGEMUInitialize() {
  try {
    const auto state = ServedChgemuState();
    return tessera::emulation::Initialize(*state);
  } catch (...) {
    return tessera::ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The configuration for the questions alone; presents nothing
// (emulator_startup.h's LoadOnly).
CHGEMU_API std::uint32_t CHGEMULoadConfiguration() {
  try {
    const auto state = ServedChgemuState();
    return tessera::emulation::LoadOnly(*state);
  } catch (...) {
    return tessera::ERROR_NOT_ENOUGH_MEMORY;
  }
}

CHGEMU_API std::uint32_t CHGEMUClose() {
  try {
    const auto state = ServedChgemuState();
    return tessera::emulation::Close(*state);
  } catch (...) {
    return 0;
  }
}

// Presents the registry's configuration anew while serving: what did not
// change goes on being served without a break (emulator_reload.h). 0 when
// the new configuration is served, 1 when it has no virtual library,
// otherwise why it could not be, with the previous one still served.
CHGEMU_API std::uint32_t CHGEMUReload() {
  try {
    return tessera::emulation::Reload(ServedChgemuState());
  } catch (...) {
    return tessera::ERROR_NOT_ENOUGH_MEMORY;
  }
}

CHGEMU_API std::uint32_t CHGEMUIsLibraryRegular(std::uint16_t device_number, std::uint16_t board,
                                                std::uint16_t bus, std::uint16_t scsi_id,
                                                std::uint16_t lun) {
  try {
    const auto state = ServedChgemuState();
    return tessera::emulation::IsLibraryRegular(*state, device_number, board, bus, scsi_id, lun);
  } catch (...) {
    return 0;
  }
}

// The index-th virtual library of the served configuration that could not be
// served, in words (virtual_library_check.h): 0, or 259 past the last.
CHGEMU_API std::uint32_t CHGEMUGetUnservedVirtualLibrary(std::uint32_t index, char* text,
                                                         std::uint32_t size) {
  try {
    const auto state = ServedChgemuState();
    return tessera::CopyUnservableText(state->Table, index, text, size);
  } catch (...) {
    return tessera::ERROR_NOT_ENOUGH_MEMORY;
  }
}

namespace {

// Process attach and detach: made when the library is loaded, destroyed
// when it is unloaded or the process exits.
struct LibraryEntryPoint {
  LibraryEntryPoint() { tessera::TraceLog("*** Attach chgemu"); }
  ~LibraryEntryPoint() { tessera::TraceLog("*** Detach chgemu"); }
};
const LibraryEntryPoint entry_point;

}  // namespace
