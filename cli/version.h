// The one version of every Tessera program: the project version of the build.
#pragma once

#include <string>
#include <string_view>

namespace tessera::tools {

std::string_view TesseraVersion();

// "tessera-scsi (Tessera) 1.0.0", what --version prints.
std::string VersionLine(std::string_view program);

}  // namespace tessera::tools
