// How many rounds a trial test (random kills and restarts) runs: the
// TESSERA_TRIALS environment variable when set, else `normal`, or
// `sanitized` in a build with a sanitizer, where each round is several
// times slower. Rounds are bounded so that every trial test stays within a
// few seconds.
#pragma once

#include <cstdlib>

namespace tessera::testing {

inline int TrialCount(int normal, int sanitized) {
  if (const char* text = std::getenv("TESSERA_TRIALS"); text != nullptr && *text != '\0') {
    const int n = std::atoi(text);
    if (n > 0) return n;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  return kSanitized ? sanitized : normal;
}

}  // namespace tessera::testing
