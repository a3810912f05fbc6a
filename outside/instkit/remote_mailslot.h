// CRemoteMailslot: status reports of a set-up run to whoever watches it (a
// remote console on Windows). Here each report is one datagram to the Unix
// datagram socket the settings name: 12 bytes, little-endian u32 magic
// 0x54535453 ("STST"), u32 status code, u32 state. Nobody listening is not
// an error: reports are best effort and never block.
#pragma once

#include <cstdint>
#include <string>

namespace tessera::instkit {

inline constexpr std::uint32_t kStatusMagic = 0x54535453;

class CRemoteMailslot {
 public:
  // True when the datagram was sent.
  static bool SendStatus(const std::string& target, std::uint32_t code, std::uint32_t state);
};

}  // namespace tessera::instkit
