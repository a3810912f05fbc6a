// Opening and ending the set-up context: Initialize loads the device table
// from the registry, Close writes it back when something changed.
#pragma once

#include <cstdint>

#include "config_api/setup_context.h"

namespace tessera::partcfg {

// The adapter whose port object Close disconnects.
inline constexpr char kAdapterUid[] = "TESSERA_UID_0";

// Switches tracing on or off from the debug level, starts a new context
// (releasing an earlier one, saved or not) and loads the table. 0 when a tape
// library with drives is configured; 1204 when none is (the context is open
// and can be queried); else the load's error (1202 when there is no device
// section) or ERROR_NOT_ENOUGH_MEMORY, and the context must not be used. The
// split bookkeeping and ConfigurationChanged are not touched.
std::uint32_t Initialize(PartcfgState& state);

// When ConfigurationChanged is false: returns 0 and leaves everything as it
// is. Otherwise saves the table in one registry transaction (refused with
// kErrorConfigurationChanged when another save came after this context's
// load), disconnects the port object of kAdapterUid and unregisters the
// process from the driver unless a tape engine serves it (failures traced
// only), releases the table and ParentCopy (the counts stay)
// and returns the save's result: 0, or the error that stopped it, with the
// registry then as it was before.
std::uint32_t Close(PartcfgState& state);

}  // namespace tessera::partcfg
