// Small helpers of the cross-process tests: a file's whole text, and a poll
// until a condition holds.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessera::testing {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Polls `done` every 5 ms until it holds (true) or `patience` has passed
// (false).
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds patience = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tessera::testing
