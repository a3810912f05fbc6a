// Running the `tessera` command as a separate process in a test's machine
// root, and the trial counts of the tests that repeat such runs.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace tessera::cli::testing {

struct Result {
  int status;
  std::string out;  // standard output and standard error together
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::vector<std::string> TesseraArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tessera::testing::BinPath("tessera")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs `tessera ARGS...`, its output into `output` (a file of the test's).
inline Result RunTessera(const std::vector<std::string>& args,
                         const std::filesystem::path& output) {
  std::filesystem::remove(output);  // the child appends
  tessera::testing::Subprocess child(TesseraArgv(args), output.string());
  const int status = child.WaitExitCode();
  return {status, ReadFile(output)};
}

// A trial count: `normal` in a plain build, a quarter of it under the
// sanitizers (which make each process several times slower), or
// TESSERA_TRIALS when set.
inline int Trials(int normal) {
  if (const char* text = std::getenv("TESSERA_TRIALS")) return std::max(1, std::atoi(text));
  bool sanitized = false;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  sanitized = true;
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  sanitized = true;
#endif
#endif
  return sanitized ? std::max(1, normal / 4) : normal;
}

}  // namespace tessera::cli::testing
