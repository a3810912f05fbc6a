// tessera: the administrator's command over the configuration API. See
// `tessera --help`.
//
// The trace log echoes every message to standard output while tracing is
// on; so that scripts can read the command's own output (--json) whatever
// the debug level, the command keeps the real standard output for itself and
// points file descriptor 1 at standard error before it calls the library.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/tessera/commands.h"

int main(int argc, char** argv) {
  std::FILE* out = stdout;
  std::fflush(stdout);
  const int own_stdout = dup(STDOUT_FILENO);
  if (own_stdout >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
    if (std::FILE* stream = fdopen(own_stdout, "w")) out = stream;
  }
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const int status = tessera::cli::RunTessera(args, {out, stderr});
  std::fflush(out);
  std::fflush(stdout);
  return status;
}
