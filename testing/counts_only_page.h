// A doorbell page of counts alone, as a peer without mail slots sends it:
// sealed against shrinking, 4096 bytes, mapped for the test at `counts`.
// The descriptor `fd` is the test's to pass; both go with the object.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/doorbell.h"

namespace tessera::testing {

struct CountsOnlyPage {
  CountsOnlyPage() {
    fd = ::memfd_create("counts-only", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
      return;
    }
    void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) counts = static_cast<platform::DoorbellCounts*>(at);
  }
  ~CountsOnlyPage() {
    if (counts != nullptr) ::munmap(counts, 4096);
    if (fd >= 0) ::close(fd);
  }
  CountsOnlyPage(const CountsOnlyPage&) = delete;
  CountsOnlyPage& operator=(const CountsOnlyPage&) = delete;

  int fd = -1;
  platform::DoorbellCounts* counts = nullptr;
};

}  // namespace tessera::testing
