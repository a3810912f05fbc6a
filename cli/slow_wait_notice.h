// Tells the user what a wait is for once it has lasted a second: a line
// "PROGRAM: waiting for WHAT ..." on standard error, and nothing at all for
// a wait that ends sooner.
//
// Thread safety: one object per wait; its own thread sleeps beside the
// caller's and is joined by the destructor.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tessera::tools {

class SlowWaitNotice {
 public:
  SlowWaitNotice(std::string program, std::string what);
  ~SlowWaitNotice();
  SlowWaitNotice(const SlowWaitNotice&) = delete;
  SlowWaitNotice& operator=(const SlowWaitNotice&) = delete;

 private:
  std::string program_;
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tessera::tools
