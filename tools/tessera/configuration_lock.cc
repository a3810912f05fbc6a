/*
 * Makes one attempt, without waiting, on a mutex named after the device number, and remembers
 * success so that the destructor releases only what was acquired.
 */
#include "tools/tessera/configuration_lock.h"

#include <string>

namespace tessera::cli {

LibraryConfigurationLock::LibraryConfigurationLock(std::uint16_t library_number)
    : mutex_("TesseraConfiguration-DEVICE" + std::to_string(library_number)) {}

LibraryConfigurationLock::~LibraryConfigurationLock() {
  if (held_) mutex_.Release();
}

bool LibraryConfigurationLock::TryAcquire() {
  if (held_) return true;
  if (!mutex_.ok()) return false;
  const DWORD result = mutex_.Wait(0);
  // WAIT_ABANDONED also grants ownership: the previous holder died without releasing.
  held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  return held_;
}

}  // namespace tessera::cli
