/*
 * Asks a medium changer over raw SCSI what it is and what it holds, and finds changers through the
 * registry's device map. ProbeLibrary goes from INQUIRY to the serial number page, then to the
 * element address page, whose drive range ReadDriveElements uses to fetch each drive's identifier.
 * MatchKernelDrive then ties those identifiers to the kernel's tape devices by serial number. Only
 * INQUIRY and the element address page are required; serial number, drive elements and matches may
 * stay empty in a successful probe.
 */
#include "tools/tessera_engine_config/library_probe.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/kernel_scsi_devices.h"
#include "platform/registry.h"
#include "raw_scsi/cdbxfer.h"
#include "tools/tessera_scsi/element_report.h"

namespace tessera::engine_config {
namespace {

constexpr std::uint32_t kElementAddressPage = 0x1D;
constexpr std::uint32_t kUnitSerialNumberPage = 0x80;
constexpr std::uint32_t kDataTransferElements = 0x04;  // READ ELEMENT STATUS byte 1
constexpr std::uint32_t kDeviceIdentifiers = 0x01;     // byte 6: DVCID

// The number after `prefix` in a device map key name ("Scsi Port 3").
bool Numbered(const std::string& name, std::string_view prefix, std::uint16_t* number) {
  // A name that is the bare prefix has no number and is refused along with those that start
  // differently.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  unsigned value = 0;
  char rest = 0;
  // The %c catches anything behind the number: "Scsi Port 3" gives one conversion and passes,
  // "Scsi Port 3x" gives two and is refused.
  if (std::sscanf(name.c_str() + prefix.size(), "%u%c", &value, &rest) != 1 || value > 0xFFFF) {
    return false;
  }
  *number = static_cast<std::uint16_t>(value);
  return true;
}

// Calls visit(subkey, number) for each subkey with a fitting name that can be opened, and skips
// the others. Keys are fetched by index until the enumeration fails, so a visitor must not add or
// remove subkeys of `key`. The subkey is open only during the call.
template <typename Visit>
void ForEachNumbered(const reg::RegKey& key, std::string_view prefix, Visit visit) {
  std::string name;
  for (DWORD i = 0; reg::EnumKey(key, i, &name) == ERROR_SUCCESS; ++i) {
    std::uint16_t number = 0;
    reg::RegKey sub;
    if (Numbered(name, prefix, &number) && reg::OpenKey(key, name, &sub) == ERROR_SUCCESS) {
      visit(sub, number);
    }
  }
}

// The drive elements from `first` on, with device identifiers where the
// library gives them; without them where it refuses DVCID; none when it
// answers neither.
std::vector<ProbedDrive> ReadDriveElements(std::uint16_t board, std::uint16_t bus,
                                           std::uint16_t target, std::uint16_t lun,
                                           std::uint16_t first, std::uint16_t count) {
  std::vector<ProbedDrive> drives;
  if (count == 0) return drives;
  // Room for the 8-byte report header, one 8-byte page header and 128 bytes per element: 528 bytes
  // for 4 drives.
  std::vector<std::uint8_t> data(8 + 8 + std::size_t{count} * 128);
  const auto length = static_cast<std::uint32_t>(data.size());
  std::vector<tools::ElementInfo> elements;
  // The second request, without identifiers, is sent only when the first fails, and it reuses the
  // same buffer. Parsing is reached once either has succeeded.
  if ((RawReadElementStatusEx(board, bus, target, lun, kDataTransferElements, kDeviceIdentifiers,
                              first, count, data.data(), length) != 0 &&
       RawReadElementStatusEx(board, bus, target, lun, kDataTransferElements, 0, first, count,
                              data.data(), length) != 0) ||
      !tools::ParseElementStatus(data, &elements)) {
    return drives;
  }
  for (const tools::ElementInfo& e : elements) {
    // A library may report more elements than were asked for; the surplus is ignored.
    if (drives.size() == count) break;
    ProbedDrive drive;
    drive.element = e.address;
    drive.identifier = e.identifier;
    drives.push_back(std::move(drive));
  }
  return drives;
}

}  // namespace

// Fills *out step by step, so after a failure it may hold some fields of this device and must not
// be used.
bool ProbeLibrary(std::uint16_t board, std::uint16_t bus, std::uint16_t target, std::uint16_t lun,
                  ProbedLibrary* out, std::string* error) {
  std::uint8_t inquiry[40] = {};
  if (RawIdentify(board, bus, target, lun, inquiry, sizeof inquiry) != 0) {
    *error = "the device does not answer INQUIRY";
    return false;
  }
  // The low five bits are the device type, 8 for a medium changer. The upper three are masked off,
  // as they describe something else.
  if ((inquiry[0] & 0x1F) != 0x08) {
    *error = "the device is not a medium changer";
    return false;
  }
  // Bytes 8 to 35, taken at full length with their padding, since the fields are told apart by
  // column.
  out->identification.assign(reinterpret_cast<const char*>(inquiry + 8), 28);

  std::uint8_t page[255] = {};
  out->serial.clear();
  // The page code in the reply is compared as well, because a device may answer with other data
  // than the page asked for. Without a usable page the serial number stays empty and the probe
  // goes on.
  if (RawInquiryPage(board, bus, target, lun, page, sizeof page, kUnitSerialNumberPage) == 0 &&
      page[1] == kUnitSerialNumberPage) {
    // The device states the length itself, so it is capped at the 251 bytes that follow the 4-byte
    // header in the buffer.
    std::size_t length = std::min<std::size_t>(page[3], sizeof page - 4);
    std::string_view serial(reinterpret_cast<const char*>(page + 4), length);
    // The explicit count of 2 makes the zero byte part of the set; as a plain C string the set
    // would end after the space. Two spaces, "LIB1" and two zero bytes give "LIB1", and a blank
    // serial number stays empty.
    std::size_t begin = serial.find_first_not_of(" \0", 0, 2);
    std::size_t end = serial.find_last_not_of(" \0", std::string_view::npos, 2);
    if (begin != std::string_view::npos) out->serial = serial.substr(begin, end - begin + 1);
  }

  std::uint8_t sense[40] = {};
  if (RawDeviceModeSense(board, bus, target, lun, sense, sizeof sense, 8, kElementAddressPage) !=
      0) {
    *error = "the device does not answer MODE SENSE for its element address assignment page";
    return false;
  }
  // The page follows the 4-byte mode header and the block descriptors, whose length is in byte 3.
  // With one 8-byte descriptor it starts at 12 and ends at 30, inside the 40 bytes.
  std::size_t at = 4 + std::size_t{sense[3]};
  if (at + 18 > sizeof sense) {
    *error = "the device's element address assignment page is malformed";
    return false;
  }
  // Element numbers are two bytes, high byte first: 0x01 and 0x00 make 256. The offsets count from
  // the start of the page.
  out->drives = static_cast<std::uint16_t>((sense[at + 16] << 8) | sense[at + 17]);
  out->slots = static_cast<std::uint16_t>((sense[at + 8] << 8) | sense[at + 9]);
  out->mail_slots = static_cast<std::uint16_t>((sense[at + 12] << 8) | sense[at + 13]);
  const auto first_drive = static_cast<std::uint16_t>((sense[at + 14] << 8) | sense[at + 15]);
  out->simulated = RawGetBackend(board, bus, target, lun) == kRawBackendSimulated;
  out->drive_elements = ReadDriveElements(board, bus, target, lun, first_drive, out->drives);
  std::vector<KernelTapeDevice> tapes;
  for (const platform::KernelScsiDevice& d : platform::KernelScsiDevices()) {
    // Type 1 is a tape device. Numbers beyond 16 bits are skipped because the casts below would
    // cut them to another device's address: 65536 would become 0.
    if (d.type != 1 || d.host > 0xFFFF || d.channel > 0xFFFF || d.target > 0xFFFF ||
        d.lun > 0xFFFF) {
      continue;
    }
    tapes.push_back({{static_cast<std::uint16_t>(d.host), static_cast<std::uint16_t>(d.channel),
                      static_cast<std::uint16_t>(d.target), static_cast<std::uint16_t>(d.lun)},
                     d.vendor + " " + d.model,
                     d.serial});
  }
  for (ProbedDrive& drive : out->drive_elements) MatchKernelDrive(tapes, &drive);
  return true;
}

bool MatchKernelDrive(const std::vector<KernelTapeDevice>& devices, ProbedDrive* drive) {
  // Cleared first, so that a drive without a match does not keep an earlier address. The
  // identification and serial fields are not cleared and count only when `device` is set.
  drive->device.reset();
  if (drive->identifier.empty()) return false;
  for (const KernelTapeDevice& d : devices) {
    // Libraries report a drive's serial number alone, or inside a T10 vendor
    // identification ("VENDOR  PRODUCT         SERIAL").
    if (d.serial.size() < 4 || drive->identifier.find(d.serial) == std::string::npos) continue;
    drive->device = d.address;
    drive->device_identification = d.identification;
    drive->device_serial = d.serial;
    return true;
  }
  return false;
}

// Walks port, bus, target and unit keys in turn and collects the units whose Type names a medium
// changer. The result is in the order the registry lists the keys, and empty when there is no
// device map.
std::vector<ScsiAddress> ListMediumChangers() {
  std::vector<ScsiAddress> found;
  reg::RegKey map;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), "HARDWARE\\DEVICEMAP\\Scsi", &map) != 0) {
    return found;
  }
  ForEachNumbered(map, "Scsi Port ", [&](const reg::RegKey& port, std::uint16_t board) {
    ForEachNumbered(port, "Scsi Bus ", [&](const reg::RegKey& bus_key, std::uint16_t bus) {
      ForEachNumbered(
          bus_key, "Target Id ", [&](const reg::RegKey& target_key, std::uint16_t target) {
            ForEachNumbered(target_key, "Logical Unit Id ",
                            [&](const reg::RegKey& unit, std::uint16_t lun) {
                              std::string type;
                              if (reg::QueryString(unit, "Type", &type) == ERROR_SUCCESS &&
                                  type == "MediumChangerPeripheral") {
                                found.push_back({board, bus, target, lun});
                              }
                            });
          });
    });
  });
  return found;
}

}  // namespace tessera::engine_config
