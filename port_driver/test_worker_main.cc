// A worker process for the driver's cross-process tests.
//
//   vhbadrv_test_worker serve PORT_DEVICE          answer with the canned answers
//   vhbadrv_test_worker hold PORT_DEVICE MARKER    take one request, create
//                                                   MARKER, then never answer
//   vhbadrv_test_worker connect PORT_DEVICE N      connect the port for N devices
//                                                   and exit (0, or the error)
//   vhbadrv_test_worker flood DEVICE N MARKER       open N connections, send each a
//                                                   header announcing 1 MiB and nothing
//                                                   more, write "open" to MARKER, then
//                                                   wait for every reply or close and
//                                                   write "refused=R answered=A closed=C"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/ntddscsi.h"
#include "port_driver/remote_device_port.h"
#include "port_driver/test_worker.h"

namespace {

constexpr const char* kUsage =
    "Usage: vhbadrv_test_worker serve PORT_DEVICE\n"
    "       vhbadrv_test_worker hold PORT_DEVICE MARKER\n"
    "       vhbadrv_test_worker connect PORT_DEVICE DEVICES\n"
    "       vhbadrv_test_worker flood DEVICE N MARKER\n";

// The flood: hostile connections that announce a large frame and stall.
int Flood(const char* device, int count, const std::string& marker) {
  using namespace tessera;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::optional<std::filesystem::path> path = platform::DeviceSocketPath(device);
  if (!path) return 2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path->c_str(), sizeof(addr.sun_path) - 1);
  std::vector<pollfd> fds;
  std::uint8_t header[12];
  platform::PutLe32(header, IOCTL_SCSI_PASS_THROUGH_DIRECT);
  platform::PutLe32(header + 4, 1u << 20);
  platform::PutLe32(header + 8, 1u << 20);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 3;
    ::send(fd, header, sizeof(header), MSG_NOSIGNAL);
    fds.push_back({fd, POLLIN, 0});
  }
  std::ofstream(marker + ".tmp") << "open\n";
  std::filesystem::rename(marker + ".tmp", marker);
  int refused = 0, answered = 0, closed = 0;
  for (int left = count; left > 0;) {
    if (::poll(fds.data(), fds.size(), 30000) <= 0) return 4;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      std::uint8_t reply[8];
      ssize_t got = ::recv(p.fd, reply, sizeof(reply), MSG_WAITALL);
      if (got == 8 && platform::GetLe32(reply) == 71) {
        ++refused;
      } else if (got == 8) {
        ++answered;
      } else {
        ++closed;
      }
      ::close(p.fd);
      p.fd = -1;
      --left;
    }
  }
  std::ofstream(marker + ".tmp") << "refused=" << refused << " answered=" << answered
                                 << " closed=" << closed << "\n";
  std::filesystem::rename(marker + ".tmp", marker);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessera;
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--help" || mode == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (mode == "serve" && argc == 3) {
    DWORD rc = vhbadrv::testing::RunWorker(argv[2], vhbadrv::testing::CannedAnswer);
    return rc == ERROR_SUCCESS ? 0 : 1;
  }
  if (mode == "hold" && argc == 4) {
    std::string marker = argv[3];
    vhbadrv::testing::RunWorker(
        argv[2],
        [&](DriverBuffer*) {
          std::ofstream(marker) << "held\n";
          for (;;) ::pause();
        },
        1);
    return 1;
  }
  if (mode == "flood" && argc == 5) return Flood(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "connect" && argc == 4) {
    platform::DeviceHandle port = platform::CreateFile(argv[2]);
    if (!port) return static_cast<int>(GetLastError() & 0xFF);
    rdp::DevicesControlledBuffer devices{static_cast<std::uint32_t>(std::atoi(argv[3]))};
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&devices), sizeof(devices));
    DWORD returned = 0;
    if (!platform::DeviceIoControl(port, rdp::IOCTL_NUMBDR_DEVICES_CONTROLLED, bytes, bytes,
                                   &returned)) {
      std::printf("%u\n", GetLastError());
      return 1;
    }
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
