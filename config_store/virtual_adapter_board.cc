#include "config_store/virtual_adapter_board.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "config_store/configuration_save.h"
#include "config_store/device_profile.h"
#include "config_store/registry_names.h"
#include "config_store/registry_values.h"
#include "config_store/trace_log.h"
#include "platform/kernel_scsi_hosts.h"
#include "platform/registry.h"

namespace tessera {
namespace {

constexpr DWORD kDriverNameCapacity = 31;
constexpr std::string_view kVirtualAdapterDriver = "QXShared";
constexpr unsigned kMaxPorts = 256;

}  // namespace

std::optional<std::uint16_t> VirtualAdapterBoard() {
  const std::set<unsigned> kernel_hosts = platform::KernelScsiHosts();
  const unsigned lowest = kernel_hosts.empty() ? 0 : *kernel_hosts.rbegin() + 1;
  reg::RegKey map;
  const DWORD opened = reg::OpenKey(reg::RegKey::LocalMachine(), kScsiDeviceMapPath, &map);
  if (opened == ERROR_FILE_NOT_FOUND) return static_cast<std::uint16_t>(lowest);
  if (opened != ERROR_SUCCESS) return std::nullopt;
  std::set<unsigned> taken;
  for (unsigned p = 0; p < kMaxPorts; ++p) {
    reg::RegKey port;
    if (reg::OpenKey(map, ScsiPortKeyName(p), &port) != ERROR_SUCCESS) continue;
    taken.insert(p);
    std::string driver;
    if (ReadStringValue(port, "Driver", kDriverNameCapacity, &driver) != ERROR_SUCCESS) continue;
    // An entry left on a number a kernel host has taken since is stale: the
    // driver moves its port above the kernel's hosts at its next start.
    if (SameTextIgnoringCase(std::string_view(driver).substr(0, kVirtualAdapterDriver.size()),
                             kVirtualAdapterDriver) &&
        kernel_hosts.count(p) == 0) {
      return static_cast<std::uint16_t>(p);
    }
  }
  unsigned free = lowest;
  while (taken.count(free) != 0) ++free;
  return static_cast<std::uint16_t>(free);
}

std::uint32_t AlignVirtualLibraryBoards(DeviceTable* table, std::uint16_t board) {
  if (table == nullptr || table->Devices == nullptr) return 0;
  std::uint32_t changed = 0;
  // A count beyond the table's capacity is cut, so the loop stays inside it.
  const std::uint32_t used = std::min<std::uint32_t>(table->NumberOfDevices, kDeviceTableCapacity);
  for (std::uint32_t i = 0; i < used; ++i) {
    TesseraDeviceInfo& entry = table->Devices[i];
    if (entry.VirtualState != kVirtualStateVirtual || entry.Board == board) continue;
    TraceLog("*** DEVICE%d moves from board %d to the virtual adapter's board %d.", i, entry.Board,
             board);
    entry.Board = board;
    ++changed;
  }
  return changed;
}

std::uint32_t WriteVirtualLibraryBoards(DeviceTable* table) {
  const std::optional<std::uint16_t> board = VirtualAdapterBoard();
  if (!board || table == nullptr || table->Devices == nullptr) return 0;
  AlignVirtualLibraryBoards(table, *board);
  std::uint32_t written = 0;
  const std::uint32_t used = std::min<std::uint32_t>(table->NumberOfDevices, kDeviceTableCapacity);
  for (std::uint32_t i = 0; i < used; ++i) {
    const TesseraDeviceInfo& entry = table->Devices[i];
    if (entry.VirtualState != kVirtualStateVirtual) continue;
    DeviceProfile profile{};
    profile.DeviceNumber = entry.DeviceNumber;
    if (ReadDeviceProfile(&profile) != 0 || profile.Board == *board) continue;
    TraceLog("*** DEVICE%d's section moves from board %d to the virtual adapter's board %d.",
             entry.DeviceNumber, profile.Board, *board);
    if (WriteDeviceSection(&entry) == 0) ++written;
  }
  return written;
}

}  // namespace tessera
