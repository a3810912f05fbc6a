// The named mutex of a virtual library: it runs the commands that read or
// change a virtual library's element state one at a time, across threads and
// processes.
//
// The name is "<SerialNumber>-<UID>" (the serial number as text, at most 32
// characters); serial numbers are unique per virtual library, so there is
// one mutex per virtual library, shared by every process of the machine.
// Each request takes a handle of its own (one the process opened before and
// no one uses, or a new one), waits without time limit, and releases it and
// gives it back when the command is done.
//
// When no virtual library matches the request nothing is locked; the command
// then fails on its own lookup.
#pragma once

#include <cstdint>
#include <memory>

#include "emulation/emulator_state.h"
#include "emulation/pass_through_request.h"
#include "platform/sync.h"

namespace tessera::emulation {

// The mutex handle of one request; null when it holds none.
using VirtualLibraryMutex = std::unique_ptr<platform::NamedMutex>;

// Opens the named mutex of the request's virtual library and waits for it.
// Returns 0; *handle holds the owned mutex, or null when no virtual library
// matches or the mutex could not be opened.
std::uint32_t LockVirtualLibrary(EmulatorState& state, const PassThroughRequest& request,
                                 VirtualLibraryMutex* handle);

// Releases and closes *handle (leaving it null). Returns 0.
std::uint32_t UnlockVirtualLibrary(EmulatorState& state, const PassThroughRequest& request,
                                   VirtualLibraryMutex* handle);

// LockVirtualLibrary for the scope of the object, UnlockVirtualLibrary at
// its end, on every path.
class ScopedVirtualLibraryLock {
 public:
  ScopedVirtualLibraryLock(EmulatorState& state, const PassThroughRequest& request);
  ~ScopedVirtualLibraryLock();
  ScopedVirtualLibraryLock(const ScopedVirtualLibraryLock&) = delete;
  ScopedVirtualLibraryLock& operator=(const ScopedVirtualLibraryLock&) = delete;

  // Gives the mutex up, and takes it again, within the scope.
  void Release();
  void Retake();

 private:
  EmulatorState& state_;
  const PassThroughRequest& request_;
  VirtualLibraryMutex handle_;
  bool released_ = false;
};

// For the scope of the object, the named mutex that the entry holds for
// `request` (if any) is given up: a command that waits for something other
// than the physical library (the shared cleaning cartridge) lets the
// virtual library's questions be answered meanwhile. Its place among the
// library's state-changing commands is kept by the command queue, not by
// the mutex.
class LibraryLockReleased {
 public:
  explicit LibraryLockReleased(const PassThroughRequest& request);
  ~LibraryLockReleased();
  LibraryLockReleased(const LibraryLockReleased&) = delete;
  LibraryLockReleased& operator=(const LibraryLockReleased&) = delete;

 private:
  ScopedVirtualLibraryLock* lock_;
};

}  // namespace tessera::emulation
