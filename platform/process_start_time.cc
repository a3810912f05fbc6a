/*
 * Takes the start time from the process's stat line in /proc, and gives nullopt when that line
 * cannot be read or parsed.
 */
#include "platform/process_start_time.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tessera::platform {

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may itself contain spaces or ')', so fields are counted from
  // the last one: in "7 (a) b) S 1" the state is S.
  std::size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(paren + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Fields 4..21 lie between the state and the start time (field 22).
  std::string skip;
  for (int i = 4; i <= 21; ++i) fields >> skip;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

}  // namespace tessera::platform
