/*
 * Copies the file's stream buffer into a string in one step, in binary mode so that no line
 * endings are converted.
 */
#include "testing/wait_and_read.h"

#include <fstream>
#include <sstream>

namespace tessera::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tessera::testing
