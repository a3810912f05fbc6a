#include "raw_scsi/absl.h"

#include <charconv>

namespace tessera::cdbxfer {

std::string FormatAbsl(const Absl& a) {
  return std::to_string(a.board) + ":" + std::to_string(a.bus) + ":" + std::to_string(a.id) + ":" +
         std::to_string(a.lun);
}

std::optional<Absl> ParseAbsl(std::string_view text) {
  std::uint32_t parts[4];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != ':') return std::nullopt;
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || next == p || parts[i] > 0xFFFF) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return Absl{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace tessera::cdbxfer
