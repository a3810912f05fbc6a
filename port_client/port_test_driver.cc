#include "port_client/port_test_driver.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/device_io.h"
#include "platform/driver_buffer.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/ntddscsi.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_driver/remote_device_port.h"
#include "testing/subprocess.h"

namespace tessera::portlink_testing {
namespace {

// The two parts are joined as they are, so the image path constant has to bring its own leading
// separator.
std::string ImagePath() {
  return platform::SystemDir().lexically_normal().string() + std::string(rdp::kImagePath);
}

platform::ScHandle OpenDriverService() {
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  return platform::OpenService(manager, rdp::kServiceName, platform::SERVICE_ALL_ACCESS);
}

}  // namespace

DriverService::DriverService() {
  // The stream is a temporary that closes at the end of the statement, so the image is complete
  // before the service entry names it. The line after the # line is the daemon's path.
  std::ofstream(platform::DriversDir() / "vhbadrv.sys")
      << "# the remote device port driver\n"
      << tessera::testing::BinPath("vhbadrv") << "\n";
  platform::ScHandle manager = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
  // The returned handle is dropped; Start and Stop open their own.
  platform::CreateService(manager, rdp::kServiceName, rdp::kServiceDisplayName,
                          platform::SERVICE_ALL_ACCESS, platform::SERVICE_KERNEL_DRIVER,
                          platform::SERVICE_AUTO_START, platform::SERVICE_ERROR_NORMAL,
                          ImagePath());
  reg::RegKey key;
  reg::CreateKey(reg::RegKey::LocalMachine(), "HARDWARE\\Devicemap\\Scsi", &key,
                 reg::KeyOptions::kVolatile);
  reg::CreateKey(reg::RegKey::LocalMachine(),
                 "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System", &key);
}

DriverService::~DriverService() { Stop(); }

bool DriverService::Start() { return platform::StartService(OpenDriverService()); }

void DriverService::Stop() {
  // The manager ends the daemon (SIGKILL when it does not stop in time).
  platform::ServiceStatus status{};
  // The result is ignored, so the destructor can run after a test that never started the service
  // or has already stopped it.
  platform::ControlService(OpenDriverService(), platform::SERVICE_CONTROL_STOP, &status);
}

PortNames QueryPort(const std::string& uid) {
  PortNames names;
  platform::DeviceHandle control = platform::CreateFile(rdp::kControlDevicePath);
  rdp::DosDeviceNameBuffer buffer{};
  // One byte is held back and the buffer starts zeroed, so a UID that is too long is cut but still
  // terminated.
  std::memcpy(buffer.Uid, uid.data(), std::min(uid.size(), sizeof(buffer.Uid) - 1));
  // One buffer serves as input and output, so the reply overwrites the request in place.
  auto bytes = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&buffer), sizeof(buffer));
  DWORD returned = 0;
  // On failure the caller gets empty names and a SCSI port of -1.
  if (!platform::DeviceIoControl(control, rdp::IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME, bytes, bytes,
                                 &returned)) {
    return names;
  }
  names.dos_device_name = buffer.DosDeviceName;
  names.scsi_port_name = buffer.ScsiPortName;
  if (names.scsi_port_name.size() >= 2) {
    // The digit stands just before the last character: a name ending in "Scsi3:" gives 3. One
    // digit is read, which covers ports 0 to 9.
    names.scsi_port = names.scsi_port_name[names.scsi_port_name.size() - 2] - '0';
  }
  return names;
}

namespace {

std::string HostPath(int scsi_port) { return "\\\\.\\Scsi" + std::to_string(scsi_port) + ":"; }

}  // namespace

HostAnswer HostPassThrough(int scsi_port, std::uint8_t target, std::uint8_t opcode,
                           std::uint32_t data_in_length) {
  HostAnswer answer;
  platform::DeviceHandle host = platform::CreateFile(HostPath(scsi_port));
  if (!host) {
    // A failed open and a failed request both end up in result, so callers check one field.
    answer.result = GetLastError();
    return answer;
  }
  constexpr std::uint8_t kSenseLength = 32;
  ScsiPassThroughDirect32 block{};
  block.Length = sizeof(block);
  block.TargetId = target;
  block.CdbLength = 6;
  block.SenseInfoLength = kSenseLength;
  block.DataIn = SCSI_IOCTL_DATA_IN;
  block.DataTransferLength = data_in_length;
  block.TimeOutValue = 60;
  block.Cdb[0] = opcode;
  // The reply holds the block, 32 sense bytes and then the data; for 36 data bytes that is the
  // block size plus 68.
  std::vector<std::uint8_t> out(sizeof(block) + kSenseLength + data_in_length);
  DWORD returned = 0;
  if (!platform::DeviceIoControl(host, IOCTL_SCSI_PASS_THROUGH_DIRECT,
                                 std::span<const std::uint8_t>(
                                     reinterpret_cast<const std::uint8_t*>(&block), sizeof(block)),
                                 out, &returned)) {
    answer.result = GetLastError();
    return answer;
  }
  ScsiPassThroughDirect32 reply;
  // Copied out because a byte vector promises no alignment for the structure.
  std::memcpy(&reply, out.data(), sizeof(reply));
  answer.scsi_status = reply.ScsiStatus;
  // The data offset follows the sense length in the reply, not the one requested.
  const std::size_t data_at = sizeof(reply) + reply.SenseInfoLength;
  // A reply that ends before the data area leaves data empty. Otherwise the end is the smaller of
  // the bytes returned and the transfer length, so a short reply yields fewer bytes.
  if (data_at <= returned) {
    answer.data.assign(
        out.begin() + data_at,
        out.begin() + std::min<std::size_t>(returned, data_at + reply.DataTransferLength));
  }
  return answer;
}

// Linux keeps at most 15 characters of a thread name, so a longer name would never match. A thread
// that ends during the listing has no readable comm and is not counted.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

}  // namespace tessera::portlink_testing
