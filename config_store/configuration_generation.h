// The configuration's generation: a counter under the tape engine's key that
// every save advances. A load remembers the generation it read (in the same
// snapshot as everything else it read); a save compares it, inside its own
// transaction, with the stored one and refuses when another save came in
// between, so that no save overwrites a configuration it has not seen.
//
// The value is additive: stores written before it existed read as
// generation 0. Keeps no state; call on any thread (inside the caller's
// snapshot or transaction when it has one).
#pragma once

#include <cstdint>

#include "platform/win32_types.h"

namespace tessera {

// "ConfigurationGeneration" (REG_DWORD) under the tape engine's key.
inline constexpr char kConfigurationGenerationValue[] = "ConfigurationGeneration";

// The save's refusal when the configuration changed after its load
// (ERROR_TRANSACTIONAL_CONFLICT). Nothing was written; load again and retry.
inline constexpr DWORD kErrorConfigurationChanged = 6800;

// The stored generation, 0 when there is none yet. 0 or a registry error.
DWORD ReadConfigurationGeneration(std::uint32_t* generation);

// Inside the save's transaction: kErrorConfigurationChanged when `check` is
// set and the stored generation is not `loaded`; else stores the stored
// generation + 1 and returns 0 (or the registry's error). A table made by
// hand, not by a load, saves with `check` false.
DWORD AdvanceConfigurationGeneration(bool check, std::uint32_t loaded);

}  // namespace tessera
