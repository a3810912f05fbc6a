// A read snapshot of the registry on the calling thread: while it is alive,
// every registry read of this thread sees the store as it was when the
// snapshot began, whatever other threads and processes commit meanwhile
// (SQLite's WAL snapshot of an open read transaction). Used where many reads
// must describe one state, e.g. a configuration load.
//
// Writes made by this thread while the snapshot is open fail unless the
// store has not changed since it began; take none. A snapshot does not
// nest with a Transaction or another snapshot on the same thread (the
// second fails to begin, ERROR_ALREADY_EXISTS, and the first is untouched).
// Begin and destroy a snapshot on the same thread.
#pragma once

#include "platform/win32_types.h"

namespace tessera::reg {

class ReadSnapshot {
 public:
  ReadSnapshot();
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  // ERROR_SUCCESS when the snapshot holds; otherwise the thread's reads see
  // the latest state, each call on its own.
  DWORD status() const { return status_; }

 private:
  DWORD status_;
  void* connection_ = nullptr;  // the thread's store connection, while open
};

}  // namespace tessera::reg
