#include "port_driver/daemon_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/last_error.h"

namespace tessera::vhbadrv::testing {

std::string TestProgram(const std::string& name) {
  return std::string(TESSERA_TEST_BIN_DIR) + "/" + name;
}

Daemon::Daemon() { Start(); }

Daemon::~Daemon() {
  // A clean exit also says the sanitizers found nothing at shutdown.
  if (process_) {
    EXPECT_EQ(0, Stop()) << "vhbadrv did not exit cleanly";
  }
}

void Daemon::Start() {
  process_ = std::make_unique<tessera::testing::Subprocess>(
      std::vector<std::string>{tessera::testing::BinPath("vhbadrv")});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::DeviceHandle control = platform::CreateFile(rdp::kControlDevicePath);
    if (control) {
      Reply reply = Ioctl(control, rdp::IOCTL_REGISTER_PROCESS_WITH_DRIVER, {}, 0);
      Ioctl(control, rdp::IOCTL_UNREGISTER_PROCESS_WITH_DRIVER, {}, 0);
      if (reply.result == ERROR_SUCCESS) return;
    }
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "vhbadrv did not come up";
}

int Daemon::Stop() {
  if (!process_) return -1;
  process_->Signal(SIGTERM);
  int code = process_->WaitExitCode();
  process_.reset();
  return code;
}

void Daemon::Kill() {
  if (!process_) return;
  process_->Kill();
  process_->Wait();
  process_.reset();
}

Reply Ioctl(const platform::DeviceHandle& handle, DWORD code, std::span<const std::uint8_t> in,
            std::uint32_t out_capacity) {
  Reply reply;
  reply.output.resize(out_capacity);
  DWORD returned = 0;
  bool ok = platform::DeviceIoControl(handle, code, in, reply.output, &returned);
  reply.result = ok ? ERROR_SUCCESS : GetLastError();
  reply.output.resize(returned);
  return reply;
}

platform::DeviceHandle OpenDevice(std::string_view path) {
  platform::DeviceHandle handle = platform::CreateFile(path);
  EXPECT_TRUE(handle.valid()) << path << ": error " << GetLastError();
  return handle;
}

DWORD CreatePortObject(std::string_view uid) {
  platform::DeviceHandle control = OpenDevice(rdp::kControlDevicePath);
  rdp::CreatePortObjectBuffer buffer{};
  std::memcpy(buffer.Uid, uid.data(), std::min(uid.size(), sizeof(buffer.Uid) - 1));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(&buffer), sizeof(buffer));
  Reply reply = Ioctl(control, rdp::IOCTL_CREATE_REMOTE_DEVICE_PORT_OBJECT, bytes, sizeof(buffer));
  if (reply.result == ERROR_SUCCESS) {
    EXPECT_EQ(reply.output.size(), sizeof(buffer));
    EXPECT_EQ(0, std::memcmp(reply.output.data(), &buffer, sizeof(buffer)));
  }
  return reply.result;
}

DWORD GetDosDeviceName(std::string_view uid, rdp::DosDeviceNameBuffer* names) {
  platform::DeviceHandle control = OpenDevice(rdp::kControlDevicePath);
  rdp::DosDeviceNameBuffer buffer{};
  std::memcpy(buffer.Uid, uid.data(), std::min(uid.size(), sizeof(buffer.Uid) - 1));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(&buffer), sizeof(buffer));
  Reply reply = Ioctl(control, rdp::IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME, bytes, sizeof(buffer));
  if (reply.result == ERROR_SUCCESS) {
    EXPECT_EQ(reply.output.size(), sizeof(*names));
    std::memcpy(names, reply.output.data(), std::min(reply.output.size(), sizeof(*names)));
  }
  return reply.result;
}

std::string PortPath(std::string_view uid) {
  rdp::DosDeviceNameBuffer names{};
  EXPECT_EQ(ERROR_SUCCESS, GetDosDeviceName(uid, &names));
  return rdp::PortDevicePath(names.DosDeviceName);
}

unsigned ScsiPortNumber(std::string_view uid) {
  rdp::DosDeviceNameBuffer names{};
  EXPECT_EQ(ERROR_SUCCESS, GetDosDeviceName(uid, &names));
  std::size_t n = std::strlen(names.ScsiPortName);
  EXPECT_GE(n, 2u);
  return n >= 2 ? static_cast<unsigned>(names.ScsiPortName[n - 2] - '0') : 99;
}

DWORD Connect(const platform::DeviceHandle& port, std::uint32_t devices) {
  rdp::DevicesControlledBuffer buffer{devices};
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(&buffer), sizeof(buffer));
  return Ioctl(port, rdp::IOCTL_NUMBDR_DEVICES_CONTROLLED, bytes, sizeof(buffer)).result;
}

DWORD Disconnect(std::string_view uid) {
  platform::DeviceHandle port = OpenDevice(PortPath(uid));
  return Ioctl(port, rdp::IOCTL_DISCONNECT_WAITING_THREADS, {}, 0).result;
}

bool WaitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tessera::vhbadrv::testing
