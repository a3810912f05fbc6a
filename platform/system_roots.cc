/*
 * Gives the root of each kernel tree as a path, taken from an environment variable when that is
 * set and not empty, else from a fixed default.
 */
#include "platform/system_roots.h"

#include <cstdlib>

namespace tessera::platform {
namespace {

std::filesystem::path Moved(const char* variable, const char* fallback) {
  const char* moved = std::getenv(variable);
  // The path copies the text, so a later change of the environment does not reach it.
  return moved != nullptr && *moved != '\0' ? std::filesystem::path(moved)
                                            : std::filesystem::path(fallback);
}

}  // namespace

std::filesystem::path SysfsRoot() { return Moved("TESSERA_SYSFS_ROOT", "/sys"); }
std::filesystem::path DevRoot() { return Moved("TESSERA_DEV_ROOT", "/dev"); }
std::filesystem::path ConfigfsTargetRoot() {
  return Moved("TESSERA_CONFIGFS_ROOT", "/sys/kernel/config/target");
}

}  // namespace tessera::platform
