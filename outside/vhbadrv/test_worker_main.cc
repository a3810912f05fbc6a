// A worker process for the driver's cross-process tests.
//
//   vhbadrv_test_worker serve PORT_DEVICE          answer with the canned answers
//   vhbadrv_test_worker hold PORT_DEVICE MARKER    take one request, create
//                                                   MARKER, then never answer
//   vhbadrv_test_worker connect PORT_DEVICE N      connect the port for N devices
//                                                   and exit (0, or the error)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "outside/vhbadrv/remote_device_port.h"
#include "outside/vhbadrv/test_worker.h"
#include "platform/device_io.h"
#include "platform/last_error.h"

namespace {

constexpr const char* kUsage =
    "Usage: vhbadrv_test_worker serve PORT_DEVICE\n"
    "       vhbadrv_test_worker hold PORT_DEVICE MARKER\n"
    "       vhbadrv_test_worker connect PORT_DEVICE DEVICES\n";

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
