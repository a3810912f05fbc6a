// DeleteVirtualLibrary: deletes, in the context's device table, a virtual
// library together with every other virtual library of the same physical
// library, and makes that library an ordinary one again
// (PARTCFGDeleteVirtualLibrary). A split is all or nothing.
#pragma once

#include <cstdint>

#include "config_api/setup_context.h"

namespace tessera::partcfg {

// No other entry moves or changes its number: a deleted entry followed by
// another device becomes an unused entry (unused_entry.h), and the count
// shrinks only by the unused entries at the end of the table. When
// the library was the one being split, its split ends and its entry gets back
// the drives and slots it had before. A number that is not a virtual
// library's in the table changes nothing and leaves ConfigurationChanged as
// it was. Always 0.
std::uint32_t DeleteVirtualLibrary(PartcfgState& state, std::uint32_t device_number);

}  // namespace tessera::partcfg
