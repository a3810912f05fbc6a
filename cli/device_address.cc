/*
 * Turns the text of a device address into a DeviceAddress, and looks up engine devices and adapter
 * ports in the machine's registry. ParseDeviceAddress picks the kind from the prefix, reads the
 * rest with one strict number reader and then checks count and ranges for that kind. An engine
 * device comes out with its number only; EngineDeviceAddress turns that number into board, bus,
 * target and LUN. Both lookups ask first whether the registry exists.
 */
#include "cli/device_address.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "config_store/unused_entry.h"
#include "outside/mediakit/mediakit.h"
#include "platform/machine_check.h"
#include "platform/registry.h"

namespace tessera::tools {
namespace {

// Colon-separated decimal numbers, each at most `max`; nothing else.
std::optional<std::vector<std::uint32_t>> Numbers(std::string_view text, std::uint32_t max) {
  std::vector<std::uint32_t> numbers;
  while (true) {
    std::uint32_t value = 0;
    // from_chars takes no sign, space or base prefix for an unsigned value, so "-1" fails at once
    // and "0x1" stops at the "x", which is no colon. A trailing colon leaves empty text, which
    // fails on the next round.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > max) return std::nullopt;
    numbers.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) return numbers;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix just compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool RegistryExists() {
  std::error_code ec;
  // The overload with an error code does not throw; a query that fails counts as no registry.
  return std::filesystem::exists(platform::RegistryPathName(), ec);
}

}  // namespace

std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text, std::string* error) {
  DeviceAddress a;
  std::string_view rest = text;
  if (StartsWith(rest, "virtual:")) {
    a.kind = DeviceAddress::Kind::kVirtual;
    rest.remove_prefix(8);
  } else if (StartsWith(rest, "raw:")) {
    a.kind = DeviceAddress::Kind::kRaw;
    rest.remove_prefix(4);
  } else if (StartsWith(rest, "DEVICE") || StartsWith(rest, "device")) {
    a.kind = DeviceAddress::Kind::kEngineDevice;
    rest.remove_prefix(6);
  }
  // 65535 bounds each number and is the only limit on a plain or raw board; the cases below narrow
  // the rest.
  const std::optional<std::vector<std::uint32_t>> n = Numbers(rest, 0xFFFF);
  bool ok = n.has_value();
  if (ok) {
    switch (a.kind) {
      case DeviceAddress::Kind::kVirtual:
        // "virtual:1:0" gives board 1 and target 0, with bus and LUN left at 0; four numbers fill
        // all the fields.
        ok = (n->size() == 2 || n->size() == 4) && (*n)[0] <= 9;
        if (ok && n->size() == 2) {
          a.board = (*n)[0];
          a.target = (*n)[1];
        } else if (ok) {
          a.board = (*n)[0], a.bus = (*n)[1], a.target = (*n)[2], a.lun = (*n)[3];
        }
        ok = ok && a.bus <= 255 && a.target <= 255 && a.lun <= 255;
        break;
      case DeviceAddress::Kind::kEngineDevice:
        ok = n->size() == 1 && (*n)[0] <= 254;
        if (ok) a.device = (*n)[0];
        break;
      case DeviceAddress::Kind::kRaw:
      case DeviceAddress::Kind::kScsi:
        // A bare "5" means the same as "DEVICE5". "raw:5" does not get this reading and fails the
        // four-number check.
        if (n->size() == 1 && a.kind == DeviceAddress::Kind::kScsi) {
          ok = (*n)[0] <= 254;
          a.kind = DeviceAddress::Kind::kEngineDevice;
          a.device = (*n)[0];
          break;
        }
        ok = n->size() == 4 && (*n)[1] <= 255 && (*n)[2] <= 255 && (*n)[3] <= 255;
        if (ok) a.board = (*n)[0], a.bus = (*n)[1], a.target = (*n)[2], a.lun = (*n)[3];
        break;
    }
  }
  if (!ok) {
    *error = "'" + std::string(text) + "' is no device address; give " + kAddressForms;
    return std::nullopt;
  }
  return a;
}

std::string FormatAddress(std::uint32_t board, std::uint32_t bus, std::uint32_t target,
                          std::uint32_t lun) {
  return std::to_string(board) + ":" + std::to_string(bus) + ":" + std::to_string(target) + ":" +
         std::to_string(lun);
}

std::optional<DeviceAddress> EngineDeviceAddress(std::uint32_t device, std::string* error) {
  const std::string section = "DEVICE" + std::to_string(device);
  // Looking up makes no registry where there is none.
  if (!RegistryExists()) {
    *error =
        "the tape engine has no device " + section + " (nothing is configured on this machine)";
    return std::nullopt;
  }
  // Anything but 0 from the probe is taken as a missing section.
  if (mediakit::ProbeProfileSection(section.c_str(), nullptr) != 0) {
    *error = "the tape engine has no device " + section + " ('tessera devices' lists them)";
    return std::nullopt;
  }
  char info[256] = {};
  mediakit::ReadProfileText(section.c_str(), "Info", "", info, sizeof info, nullptr);
  // Its address is a placeholder; taken as one it would reach whatever device
  // is at 0:0:0:0.
  if (std::string_view(info) == kUnusedSectionInfo) {
    *error = section + " is unused: its device was removed, and no device has its number";
    return std::nullopt;
  }
  DeviceAddress a;
  // A space in the format matches any run of blanks or none, so "board-1, bus-0, scsiid-2, lun-0"
  // reads as 1:0:2:0. All four numbers must be found; the kind stays kScsi.
  if (std::sscanf(info, " board-%u , bus-%u , scsiid-%u , lun-%u", &a.board, &a.bus, &a.target,
                  &a.lun) != 4) {
    *error = section + " has no address in its \"Info\" value";
    return std::nullopt;
  }
  return a;
}

bool IsVirtualAdapterPort(std::uint32_t port) {
  if (!RegistryExists()) return false;
  reg::RegKey key;
  const std::string name = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port " + std::to_string(port);
  if (reg::OpenKey(reg::RegKey::LocalMachine(), name, &key) != ERROR_SUCCESS) return false;
  std::string driver;
  // A missing port key, a missing value and another driver's name all give false.
  return reg::QueryString(key, "Driver", &driver) == ERROR_SUCCESS &&
         driver == kVirtualAdapterDriver;
}

}  // namespace tessera::tools
