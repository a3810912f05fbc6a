// The wizard's entry: opens a new configuration context and adds the virtual
// library page to the host's sheet once. GUI thread only.
#pragma once

#include <cstdint>

namespace tessera::wizard {

// The id of the page the host is to show: 7045, or 1001 when the
// configuration cannot be opened (string 7052 was shown) or no host sheet is
// announced.
std::uint32_t VirtualLibWizardEntry();

}  // namespace tessera::wizard
