/*
 * Keeps the registry's SCSI device map in step with the adapter's bus information. Creation walks
 * the buses and, for each, a chain of inquiry entries linked by offsets, and writes one key per
 * unit. The clean-up walks the same chain into a set, then deletes the unit keys that the set
 * lacks; run after creation, it leaves the listed units alone. Destruction deletes the whole port
 * key by recursion. All three find their port key through ScsiPortNumber and PortKeyName, so these
 * must agree on the name.
 */
#include "port_client/device_map.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config_store/trace_log.h"
#include "platform/ntddscsi.h"

namespace tessera::portlink {
namespace {

// The names of a key's subkeys, taken before any of them is removed (a
// removal shifts the enumeration).
std::vector<std::string> SubkeyNames(const reg::RegKey& key) {
  std::vector<std::string> names;
  std::string name;
  // Any error ends the list, not just the end of the subkeys, so a failed enumeration gives the
  // names read up to then.
  for (DWORD i = 0; reg::EnumKey(key, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  return names;
}

constexpr const char* kCreate = "CreateHardwareDeviceMapRegistryEntries";
constexpr const char* kDestroy = "DestroyHardwareMap";
constexpr std::size_t kMaxSubkeyNameLength = 63;  // a 64-character name buffer
constexpr std::string_view kChangerType = "MediumChangerPeripheral";
constexpr std::string_view kTapeType = "MediumTapePeripheral";

// Port 3 gives "Scsi Port 3". Creation, clean-up and destruction must all use this form, or keys
// written by one are not found by the others.
std::string PortKeyName(int port) {
  char name[32];
  std::snprintf(name, sizeof(name), "Scsi Port %d", port);
  return name;
}

// Reads a little-endian-as-stored value of T at `offset`, if it fits.
template <typename T>
bool ReadAt(std::span<const std::uint8_t> bytes, std::uint64_t offset, T* out) {
  // The offset is compared first because the subtraction is unsigned and would wrap for an offset
  // past the end. With 10 bytes, a 4-byte T at offset 8 is refused, as 10 - 8 = 2 is less than 4.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  // Copied rather than read through a cast pointer, since an offset from the data need not be
  // aligned for T.
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

// A view, not a copy: the text must outlive the span. No terminating zero is counted.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes one "Target Id t\Logical Unit Id l" key from the entry at `offset`;
// *next receives the entry's NextInquiryDataOffset.
DWORD WriteUnit(const reg::RegKey& bus_key, std::span<const std::uint8_t> bus_info,
                std::uint32_t offset, std::uint32_t* next) {
  ScsiInquiryDataHeader header;
  if (!ReadAt(bus_info, offset, &header)) return ERROR_INVALID_DATA;
  // The identifier is taken from byte 8 of the inquiry data on.
  const std::uint64_t identifier = std::uint64_t{offset} + sizeof(header) + 8;
  if (identifier > bus_info.size() || bus_info.size() - identifier < header.InquiryDataLength) {
    return ERROR_INVALID_DATA;
  }

  char unit_name[64];
  // One path makes two levels of keys, such as "Target Id 2" with "Logical Unit Id 0" below it.
  // RemoveUnlistedDeviceMapEntries parses both names back with sscanf, so a change of wording must
  // be made there too.
  std::snprintf(unit_name, sizeof(unit_name), "Target Id %d\\Logical Unit Id %d", header.TargetId,
                header.Lun);
  reg::RegKey unit;
  if (DWORD error = reg::CreateKey(bus_key, unit_name, &unit, reg::KeyOptions::kVolatile);
      error != ERROR_SUCCESS) {
    TraceLog("%s: Failed to create TargetId lun Key \n", kCreate);
    return error;
  }
  reg::SetValue(unit, "Identifier", reg::REG_SZ,
                bus_info.subspan(identifier, header.InquiryDataLength));
  // The type follows the DeviceClaimed field alone, not the inquiry data: zero means a changer,
  // any other value a tape.
  reg::SetValue(unit, "Type", reg::REG_SZ,
                AsBytes(header.DeviceClaimed == 0 ? kChangerType : kTapeType));
  *next = header.NextInquiryDataOffset;
  return ERROR_SUCCESS;
}

}  // namespace

bool ScsiPortNumber(std::string_view scsi_port_name, int* number) {
  // Without this, size() - 2 would wrap for an empty or one-character name and index outside it.
  if (scsi_port_name.size() < 2) return false;
  const char digit = scsi_port_name[scsi_port_name.size() - 2];
  if (digit < '0' || digit > '9') return false;
  *number = digit - '0';
  return true;
}

DWORD CreateHardwareDeviceMapRegistryEntries(std::span<const std::uint8_t> bus_info,
                                             std::string_view scsi_port_name) {
  reg::RegKey scsi;
  if (DWORD error = reg::OpenKey(reg::RegKey::LocalMachine(), kScsiDeviceMapKey, &scsi);
      error != ERROR_SUCCESS) {
    TraceLog("%s: Failed to open HARDWARE\\Devicemap\\SCSI \n", kCreate);
    return error;
  }
  int port = 0;
  if (!ScsiPortNumber(scsi_port_name, &port)) {
    TraceLog("%s: Failed to create Adapter key \n", kCreate);
    return ERROR_INVALID_DATA;
  }
  reg::RegKey port_key;
  if (DWORD error = reg::CreateKey(scsi, PortKeyName(port), &port_key, reg::KeyOptions::kVolatile);
      error != ERROR_SUCCESS) {
    TraceLog("%s: Failed to create Adapter key \n", kCreate);
    return error;
  }
  reg::SetString(port_key, "Driver", kVirtualAdapterDriver);

  // The first byte is the number of buses. It is read after the port key and its driver value are
  // written, so empty bus information fails with those already in place.
  std::uint8_t buses = 0;
  if (!ReadAt(bus_info, 0, &buses)) return ERROR_INVALID_DATA;
  for (int b = 0; b < buses; ++b) {
    ScsiBusData bus;
    // The bus records lie one after another from BusData on: bus 0 at its start, bus 1 one record
    // further. A count larger than the data holds fails here.
    if (!ReadAt(bus_info, offsetof(ScsiAdapterBusInfo1, BusData) + sizeof(ScsiBusData) * b, &bus)) {
      return ERROR_INVALID_DATA;
    }
    char bus_name[32];
    std::snprintf(bus_name, sizeof(bus_name), "Scsi Bus %d", b);
    reg::RegKey bus_key;
    if (DWORD error = reg::CreateKey(port_key, bus_name, &bus_key, reg::KeyOptions::kVolatile);
        error != ERROR_SUCCESS) {
      TraceLog("%s: Failed to create bus key \n", kCreate);
      return error;
    }
    // Always 7, whatever the bus data says.
    reg::RegKey initiator;
    if (DWORD error =
            reg::CreateKey(bus_key, "Initiator Id 7", &initiator, reg::KeyOptions::kVolatile);
        error != ERROR_SUCCESS) {
      return error;
    }
    initiator.Close();

    // Each entry gives the offset of the next. The unit count ends the loop, so a chain that
    // points back to itself still stops, and the last entry's next offset is never followed.
    std::uint32_t offset = bus.InquiryDataOffset;
    for (int unit = 0; unit < bus.NumberOfLogicalUnits; ++unit) {
      std::uint32_t next = 0;
      if (DWORD error = WriteUnit(bus_key, bus_info, offset, &next); error != ERROR_SUCCESS) {
        return error;
      }
      offset = next;
    }
  }
  return ERROR_SUCCESS;
}

// The whole list is read and checked before the first removal, so faulty bus information returns
// an error with no key deleted.
DWORD RemoveUnlistedDeviceMapEntries(std::span<const std::uint8_t> bus_info,
                                     std::string_view scsi_port_name) {
  // The units the bus information lists, as "bus/target/lun".
  std::set<std::string> listed;
  std::uint8_t buses = 0;
  if (!ReadAt(bus_info, 0, &buses)) return ERROR_INVALID_DATA;
  for (int b = 0; b < buses; ++b) {
    ScsiBusData bus;
    if (!ReadAt(bus_info, offsetof(ScsiAdapterBusInfo1, BusData) + sizeof(ScsiBusData) * b, &bus)) {
      return ERROR_INVALID_DATA;
    }
    std::uint32_t offset = bus.InquiryDataOffset;
    for (int unit = 0; unit < bus.NumberOfLogicalUnits; ++unit) {
      ScsiInquiryDataHeader header;
      if (!ReadAt(bus_info, offset, &header)) return ERROR_INVALID_DATA;
      // Bus 0, target 2, LUN 1 becomes "0/2/1"; the slashes keep 1/12 apart from 11/2. The lookup
      // below must build its text the same way.
      listed.insert(std::to_string(b) + "/" + std::to_string(header.TargetId) + "/" +
                    std::to_string(header.Lun));
      offset = header.NextInquiryDataOffset;
    }
  }
  int port = 0;
  if (!ScsiPortNumber(scsi_port_name, &port)) return ERROR_INVALID_DATA;
  reg::RegKey port_key;
  const std::string port_path = std::string(kScsiDeviceMapKey) + "\\" + PortKeyName(port);
  if (DWORD error = reg::OpenKey(reg::RegKey::LocalMachine(), port_path, &port_key);
      error != ERROR_SUCCESS) {
    // No port key means there is nothing to remove.
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  }
  // Names first, removals after: a removal would shift the enumeration.
  std::string bus_name;
  // Bus keys can be enumerated by a running index because this function deletes none of them;
  // targets and units are deleted, so their names are collected first.
  for (DWORD b = 0; reg::EnumKey(port_key, b, &bus_name) == ERROR_SUCCESS; ++b) {
    int bus = 0;
    if (std::sscanf(bus_name.c_str(), "Scsi Bus %d", &bus) != 1) continue;
    reg::RegKey bus_key;
    if (reg::OpenKey(port_key, bus_name, &bus_key) != ERROR_SUCCESS) continue;
    for (const std::string& target_text : SubkeyNames(bus_key)) {
      int target = 0;
      // Passes over the bus's other subkeys, such as "Initiator Id 7".
      if (std::sscanf(target_text.c_str(), "Target Id %d", &target) != 1) continue;
      reg::RegKey target_key;
      if (reg::OpenKey(bus_key, target_text, &target_key) != ERROR_SUCCESS) continue;
      const std::vector<std::string> units = SubkeyNames(target_key);
      // Counts every subkey, including names that are not units, so a target that holds anything
      // else stays. Two units with one listed leave 1, and the target is kept.
      std::size_t kept = units.size();
      for (const std::string& unit_text : units) {
        int lun = 0;
        if (std::sscanf(unit_text.c_str(), "Logical Unit Id %d", &lun) != 1) continue;
        if (listed.contains(std::to_string(bus) + "/" + std::to_string(target) + "/" +
                            std::to_string(lun))) {
          continue;
        }
        if (DWORD error = reg::DeleteKey(target_key, unit_text); error != ERROR_SUCCESS) {
          return error;
        }
        --kept;
      }
      // Closed first, so that no handle from here is open on the key when it is deleted.
      target_key.Close();
      if (kept == 0) {
        if (DWORD error = reg::DeleteKey(bus_key, target_text); error != ERROR_SUCCESS) {
          return error;
        }
      }
    }
  }
  return ERROR_SUCCESS;
}

DWORD DestroyHardwareMap(std::string_view scsi_port_name) {
  reg::RegKey scsi;
  if (DWORD error = reg::OpenKey(reg::RegKey::LocalMachine(), kScsiDeviceMapKey, &scsi);
      error != ERROR_SUCCESS) {
    TraceLog("%s Failed to open ScsiKey %d\n", kDestroy, static_cast<int>(error));
    return error;
  }
  int port = 0;
  if (!ScsiPortNumber(scsi_port_name, &port)) return ERROR_INVALID_DATA;
  // RecurDeleteKey returns nothing, so the 0 below says that the removal was tried, not that the
  // key is gone.
  RecurDeleteKey(scsi, PortKeyName(port));
  return ERROR_SUCCESS;
}

void RecurDeleteKey(const reg::RegKey& parent, std::string_view name) {
  reg::RegKey key;
  if (DWORD error = reg::OpenKey(parent, name, &key); error != ERROR_SUCCESS) {
    TraceLog("RecurDeleteKey:Failed to open Key %.*s %d\n", static_cast<int>(name.size()),
             name.data(), static_cast<int>(error));
    return;
  }
  std::string previous;
  std::string child;
  // Index 0 each time: once a child is deleted, the next one moves into its place. With children A
  // and B, A is removed and B is then found at 0; if A survives, it comes up again, equals
  // previous and ends the loop.
  while (reg::EnumKey(key, 0, &child) == ERROR_SUCCESS) {
    // A name that does not fit the buffer, or a subkey that survived its
    // removal, would be found again at index 0 for ever.
    if (child.size() > kMaxSubkeyNameLength || child == previous) break;
    RecurDeleteKey(key, child);
    previous = child;
  }
  key.Close();
  // Tried even after an early stop above. The result is not passed on; a calling level notices a
  // surviving key when its name turns up at index 0 again.
  reg::DeleteKey(parent, name);
}

}  // namespace tessera::portlink
