/*
 * Starts a thread that prints one line unless the destructor wakes it within a second.
 */
#include "cli/slow_wait_notice.h"

#include <chrono>
#include <cstdio>

namespace tessera::tools {

SlowWaitNotice::SlowWaitNotice(std::string program, std::string what)
    : program_(std::move(program)), what_(std::move(what)) {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
      std::fprintf(stderr, "%s: waiting for %s ...\n", program_.c_str(), what_.c_str());
      std::fflush(stderr);
    }
  });
}

SlowWaitNotice::~SlowWaitNotice() {
  {
    // Set under the lock, so the thread cannot miss the change between its check and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
}

}  // namespace tessera::tools
