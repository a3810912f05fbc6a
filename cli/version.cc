/*
 * Builds the --version text from TESSERA_VERSION, which must be defined when this compiles.
 */
#include "cli/version.h"

namespace tessera::tools {

std::string_view TesseraVersion() { return TESSERA_VERSION; }

std::string VersionLine(std::string_view program) {
  return std::string(program) + " (Tessera) " + std::string(TesseraVersion());
}

}  // namespace tessera::tools
