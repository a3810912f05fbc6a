// A physical library being changed by a `tessera` command: a named mutex,
// shared by all processes of the machine, held for the command's whole run,
// so that a second command on the same library is told at once that the
// library is busy instead of racing the first one. A command that dies
// releases it with its process.
//
// Not thread-safe; one object per command.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync.h"

namespace tessera::cli {

class LibraryConfigurationLock {
 public:
  explicit LibraryConfigurationLock(std::uint16_t library_number);
  ~LibraryConfigurationLock();
  LibraryConfigurationLock(const LibraryConfigurationLock&) = delete;
  LibraryConfigurationLock& operator=(const LibraryConfigurationLock&) = delete;

  // True when this command now holds the library; false when another holds
  // it (or the mutex cannot be made, which is treated alike).
  bool TryAcquire();

 private:
  platform::NamedMutex mutex_;
  bool held_ = false;
};

}  // namespace tessera::cli
