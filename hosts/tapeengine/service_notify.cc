/*
 * Each call sends its report as one datagram on a socket of its own, so no state is kept between
 * reports.
 */
#include "hosts/tapeengine/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tapeengine {

bool NotifyServiceManager(std::string_view state) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || target[0] == '\0') return false;
  sockaddr_un address{};
  std::size_t length = std::strlen(target);
  // Must precede the copy, which would otherwise overrun sun_path; a length equal to its size is
  // refused too, leaving a terminating zero.
  if (length >= sizeof address.sun_path || (target[0] != '/' && target[0] != '@')) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, target, length);
  // Abstract names are measured by the address length, not a terminator: "@abc" is sent as four
  // bytes, zero first.
  if (target[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Never waits: a manager that does not read must not stop the engine.
  bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) ==
              static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

}  // namespace tapeengine
