/*
 * Packs three words into one packet and sends it from a socket opened for that call alone, so no
 * connection or state outlives a report.
 */
#include "outside/instkit/remote_mailslot.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tessera::instkit {

bool CRemoteMailslot::SendStatus(const std::string& target, std::uint32_t code,
                                 std::uint32_t state) {
  sockaddr_un address{};
  // The path needs room for its terminator: the 108-byte sun_path of Linux takes at most 107
  // characters.
  if (target.empty() || target.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  std::uint8_t packet[12];
  const std::uint32_t words[3] = {kStatusMagic, code, state};
  for (int i = 0; i < 3; ++i) {
    // Shifting fixes the byte order whatever the host's own: 0x00000102 goes out as 02 01 00 00.
    for (int b = 0; b < 4; ++b) packet[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  bool sent =
      ::sendto(fd, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == static_cast<ssize_t>(sizeof packet);
  ::close(fd);
  return sent;
}

}  // namespace tessera::instkit
