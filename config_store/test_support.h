// Helpers for the store's tests and their helper programs (header only, so
// that nothing of it is built into the store).
//
//   StoreMachine       a fresh machine root whose raw SCSI library reaches no
//                      real device
//   ExportKey          a text image of a registry key, its values and subkeys
//   Put*               device section values, written as the tape engine does
//   SplitLibrary,      the in-memory table changes the configuration API
//   UnsplitLibrary     makes, in their simplest form
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/device_info.h"
#include "config_store/registry_names.h"
#include "outside/mediakit/mediakit.h"
#include "platform/registry.h"
#include "testing/machine_root.h"

namespace tessera::testing {

// A machine root for one test. The raw SCSI library's view of the host's
// SCSI devices is an empty tree inside it, so that no test talks to the
// test machine's own devices.
class StoreMachine {
 public:
  StoreMachine() {
    std::filesystem::create_directories(root_.path() / "sys");
    std::filesystem::create_directories(root_.path() / "dev");
    setenv("TESSERA_SYSFS_ROOT", (root_.path() / "sys").c_str(), 1);
    setenv("TESSERA_DEV_ROOT", (root_.path() / "dev").c_str(), 1);
  }
  ~StoreMachine() {
    unsetenv("TESSERA_SYSFS_ROOT");
    unsetenv("TESSERA_DEV_ROOT");
  }
  const std::filesystem::path& path() const { return root_.path(); }

 private:
  ScopedMachineRoot root_;
};

inline std::string Hex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
  }
  return out;
}

inline void ExportKeyInto(const reg::RegKey& key, const std::string& path, std::string* out) {
  *out += "[" + path + "]\n";
  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD type = 0;
    if (reg::EnumValue(key, i, &name, &type) != ERROR_SUCCESS) break;
    // The save's counter, not part of the configuration.
    if (name == "ConfigurationGeneration") continue;
    DWORD size = 0;
    reg::QueryValue(key, name, &type, nullptr, &size);
    std::vector<std::uint8_t> data(size + 1);
    reg::QueryValue(key, name, &type, data.data(), &size);
    values.push_back(name + " " + std::to_string(type) + " " + Hex(data.data(), size) + "\n");
  }
  std::sort(values.begin(), values.end());
  for (const std::string& line : values) *out += line;
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; ++i) {
    std::string name;
    if (reg::EnumKey(key, i, &name) != ERROR_SUCCESS) break;
    subkeys.push_back(name);
  }
  for (const std::string& name : subkeys) {
    reg::RegKey sub;
    if (reg::OpenKey(key, name, &sub) == ERROR_SUCCESS) ExportKeyInto(sub, path + "\\" + name, out);
  }
}

// Every value and subkey of the key at `path` under HKEY_LOCAL_MACHINE, as
// text; "(none)" when the key does not exist.
inline std::string ExportKey(std::string_view path = kTapeEngineKeyPath) {
  reg::RegKey key;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), path, &key) != ERROR_SUCCESS) return "(none)";
  std::string out;
  ExportKeyInto(key, std::string(path), &out);
  return out;
}

inline void PutText(unsigned d, const char* name, const std::string& text) {
  mediakit::WriteProfileText(DeviceSectionName(d).c_str(), name, text.c_str());
}
inline void PutNumber(unsigned d, const char* name, std::int32_t number) {
  mediakit::WriteProfileNumber(DeviceSectionName(d).c_str(), name, number, "");
}
inline void PutBinary(unsigned d, const char* name, const void* data, std::uint32_t size) {
  mediakit::WriteProfileBinary(DeviceSectionName(d).c_str(), name, data, size, "");
}
inline void PutSerial(unsigned d, const std::string& serial) {
  char bytes[32] = {};
  std::memcpy(bytes, serial.data(), std::min<std::size_t>(serial.size(), sizeof bytes));
  PutBinary(d, "SerialNumber", bytes, sizeof bytes);
}

// A section as the tape engine writes it: "Info", the serial number, and
// for a tape library its drives.
inline void PutDevice(unsigned d, unsigned board, unsigned bus, unsigned id, unsigned lun,
                      unsigned type, const std::string& description, const std::string& serial,
                      const std::string& drives = "") {
  char info[300];
  std::snprintf(info, sizeof info, "board-%u,bus-%u,scsiid-%u,lun-%u,type-%u,%s", board, bus, id,
                lun, type, description.c_str());
  PutText(d, "Info", info);
  PutSerial(d, serial);
  if (!drives.empty()) PutText(d, "ReservedDrives", drives);
}

// The example machine of the store's tests: a tape library at DEVICE2
// (0:0:4:0, drives DEVICE0, 1, 3, 4, cleaning slot 9) and its four drives.
inline void PutExampleMachine() {
  PutDevice(0, 0, 0, 0, 0, 5, "ACME    Drive 1         0100", "DRV0000000");
  PutDevice(1, 0, 0, 1, 0, 5, "ACME    Drive 1         0100", "DRV0000001");
  PutDevice(2, 0, 0, 4, 0, 17, "ACME    Tape 4000       0100", "LIB0000042", "0,1,3,4");
  PutNumber(2, "CleaningTapeSlot", 9);
  PutDevice(3, 0, 0, 2, 0, 5, "ACME    Drive 1         0100", "DRV0000003");
  PutDevice(4, 0, 0, 3, 0, 5, "ACME    Drive 1         0100", "DRV0000004");
}

// Splits the physical library at entry `parent` into virtual libraries
// appended to the table, one per element of `drives_per_library` with that
// many of its drives and an equal share of `slots` slots, on the virtual
// adapter `board` with SCSI ids from 0; then marks the library split.
inline void SplitLibrary(DeviceTable* table, std::uint16_t parent,
                         const std::vector<int>& drives_per_library, std::uint16_t slots,
                         std::uint16_t board) {
  TesseraDeviceInfo& library = table->Devices[parent];
  int next_drive = 0;
  std::uint16_t next_slot = 0;
  const auto share = static_cast<std::uint16_t>(slots / drives_per_library.size());
  for (std::size_t k = 0; k < drives_per_library.size(); ++k) {
    TesseraDeviceInfo v = library;
    v.DeviceNumber = static_cast<std::uint16_t>(table->NumberOfDevices);
    v.Board = board;
    v.Bus = 0;
    v.ScsiId = static_cast<std::uint16_t>(k);
    v.Lun = 0;
    v.NumberOfDrives = static_cast<std::uint16_t>(drives_per_library[k]);
    std::memset(v.Drives, 0, sizeof v.Drives);
    for (int i = 0; i < drives_per_library[k]; ++i) v.Drives[i] = library.Drives[next_drive++];
    v.NumberOfSlots = share;
    v.StartingSlotNo = next_slot;
    v.EndingSlotNo = static_cast<std::uint16_t>(next_slot + share - 1);
    v.CleaningTapeSlot = static_cast<std::uint16_t>(share - 1);
    v.CleanMode = 1;
    v.CleanModeSlot = library.CleaningTapeSlot;
    next_slot = static_cast<std::uint16_t>(next_slot + share);
    v.VirtualState = kVirtualStateVirtual;
    v.ParentDeviceNumber = parent;
    v.SerialNumber[0] = '0';
    v.SerialNumber[1] = static_cast<char>('0' + k);
    std::memcpy(v.SerialNumber + 2, library.SerialNumber, sizeof v.SerialNumber - 2);
    table->Devices[table->NumberOfDevices++] = v;
    ++table->NumberOfVirtualDevices;
  }
  library.VirtualState = kVirtualStateVirtualized;
  library.ParentDeviceNumber = kParentOfSplitLibrary;
}

// Removes the virtual libraries of entry `parent` (the last entries of the
// table) and makes the library ordinary again.
inline void UnsplitLibrary(DeviceTable* table, std::uint16_t parent) {
  while (table->NumberOfDevices > 0) {
    TesseraDeviceInfo& last = table->Devices[table->NumberOfDevices - 1];
    if (last.VirtualState != kVirtualStateVirtual || last.ParentDeviceNumber != parent) break;
    last = TesseraDeviceInfo{};
    --table->NumberOfDevices;
    --table->NumberOfVirtualDevices;
  }
  table->Devices[parent].VirtualState = kVirtualStateOrdinary;
  table->Devices[parent].ParentDeviceNumber = 0;
}

}  // namespace tessera::testing
