/*
 * Lists the SCSI generic devices that the kernel shows in sysfs. For each sgN entry, the name of
 * its device link's target gives the address, and attribute files behind that link give type,
 * vendor, model and serial. An entry with an odd name or address is dropped, while an unreadable
 * attribute leaves its text empty or the type -1.
 */
#include "platform/kernel_scsi_devices.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/system_roots.h"

namespace tessera::platform {
namespace {

std::string FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  // On a blank line the search gives npos, and npos + 1 is 0, so the whole line is erased.
  line.erase(line.find_last_not_of(" \t") + 1);
  return line;
}

// The unit serial number page as the kernel keeps it (binary: a 4-byte
// header, then the number), without its padding.
std::string UnitSerial(const std::filesystem::path& device) {
  std::ifstream in(device / "vpd_pg80", std::ios::binary);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return {};
  // Byte 3 holds the number's length, capped by what was read: a 12-byte page claiming 20 yields
  // 8.
  const std::size_t length =
      std::min<std::size_t>(static_cast<unsigned char>(page[3]), page.size() - 4);
  std::string serial = page.substr(4, length);
  // The explicit length 2 keeps the NUL in the set of padding characters.
  const std::size_t begin = serial.find_first_not_of(std::string(" \0", 2));
  if (begin == std::string::npos) return {};
  serial.erase(serial.find_last_not_of(std::string(" \0", 2)) + 1);
  return serial.substr(begin);
}

}  // namespace

std::vector<KernelScsiDevice> KernelScsiDevices() {
  const std::filesystem::path sysfs = SysfsRoot();
  std::vector<KernelScsiDevice> devices;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(sysfs / "class" / "scsi_generic", ec)) {
    const std::string name = entry.path().filename().string();
    // Only "sgN": a strange entry never names a node outside the device root.
    if (name.size() < 3 || name.compare(0, 2, "sg") != 0 ||
        name.find_first_not_of("0123456789", 2) != std::string::npos) {
      continue;
    }
    const std::filesystem::path device = entry.path() / "device";
    std::error_code link_error;
    const std::string address = std::filesystem::read_symlink(device, link_error).filename().string();
    KernelScsiDevice d;
    char rest = 0;
    // The trailing %c catches leftovers: "2:0:1:0" converts 4 fields, "2:0:1:0x" converts 5 and is
    // skipped.
    if (link_error || std::sscanf(address.c_str(), "%u:%u:%u:%u%c", &d.host, &d.channel, &d.target,
                                  &d.lun, &rest) != 4) {
      continue;
    }
    d.node = (DevRoot() / name).string();
    const std::string type = FirstLine(device / "type");
    d.type = type.empty() || type.find_first_not_of("0123456789") != std::string::npos
                 ? -1
                 : std::stoi(type);
    d.vendor = FirstLine(device / "vendor");
    d.model = FirstLine(device / "model");
    d.serial = UnitSerial(device);
    devices.push_back(d);
  }
  // Shorter names sort first, so sg2 comes before sg10.
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    return a.node.size() != b.node.size() ? a.node.size() < b.node.size() : a.node < b.node;
  });
  return devices;
}

}  // namespace tessera::platform
