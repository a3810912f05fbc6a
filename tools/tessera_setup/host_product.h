// The host backup product's registration, as its own installation writes it
// (outside/instkit/host_keys.h). The package ships the tape engine host that
// stands in for the product, so it registers that host when no product is
// registered yet, and removes only a registration it made itself.
#pragma once

#include <cstdint>
#include <string>

namespace tessera::setup {

// Records the product (home directory, type, version, its server component)
// unless one is recorded already. Exit status: 0 done or kept, 1 failed
// (printed).
int RegisterHostProduct(const std::string& home, std::uint32_t type, std::uint32_t version);

// Removes the values RegisterHostProduct wrote, when it wrote them; the key
// stays (the tape engine's configuration lives beneath it). 0 done or
// nothing to do, 1 failed.
int UnregisterHostProduct();

}  // namespace tessera::setup
