// What `tessera-sg --list` prints: every name under the machine root's dev/
// folder that leads to a virtual changer's node, with its address, serial
// number, identification and whether its host side is there now.
#pragma once

#include <filesystem>
#include <ostream>

namespace tessera::sg_tool {

// Writes the list for the machine root `root`; returns how many device paths
// it listed.
int ListDevices(const std::filesystem::path& root, std::ostream& out);

}  // namespace tessera::sg_tool
