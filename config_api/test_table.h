// Hand-made device tables for the tests of the table operations.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "config_api/setup_context.h"
#include "config_store/device_info.h"

namespace tessera::partcfg::testing {

// A state with an open context: ParentCopy allocated and an empty table of
// full capacity, as Initialize leaves them.
inline void OpenContext(PartcfgState& state) {
  state.Context = SetupContext{};
  state.Context.ParentCopy = std::make_unique<TesseraDeviceInfo>();
  state.Context.Table.Devices = std::make_unique<TesseraDeviceInfo[]>(kDeviceTableCapacity);
}

// Appends a device of `type` at the next index and returns it.
inline TesseraDeviceInfo& AddDevice(PartcfgState& state, std::uint16_t type,
                                    std::string_view description = "") {
  DeviceTable& table = state.Context.Table;
  TesseraDeviceInfo& entry = table.Devices[table.NumberOfDevices];
  entry = TesseraDeviceInfo{};
  entry.DeviceNumber = static_cast<std::uint16_t>(table.NumberOfDevices);
  entry.Type = type;
  entry.ScsiId = static_cast<std::uint16_t>(table.NumberOfDevices);
  std::memcpy(entry.Description, description.data(),
              std::min(description.size(), sizeof(entry.Description) - 1));
  ++table.NumberOfDevices;
  return entry;
}

// Appends a tape library with these drives (device numbers) and slots,
// its slot count answered by the library itself, as discovery marks it.
inline TesseraDeviceInfo& AddLibrary(PartcfgState& state,
                                     std::initializer_list<std::uint16_t> drives,
                                     std::uint16_t slots, std::uint16_t cleaning_slot,
                                     std::string_view serial = "LIBSERIAL0123456789") {
  TesseraDeviceInfo& library = AddDevice(state, kTypeTapeLibrary, "TEST LIBRARY");
  library.NumberOfDrives = static_cast<std::uint16_t>(drives.size());
  std::copy(drives.begin(), drives.end(), library.Drives);
  library.MaxDrives = library.NumberOfDrives;
  library.NumberOfSlots = slots;
  library.CleaningTapeSlot = cleaning_slot;
  library.DisplayStartingSlot = 1;
  std::memcpy(library.SerialNumber, serial.data(),
              std::min(serial.size(), sizeof(library.SerialNumber)));
  state.Context.Table.SlotCountAnswered.set(library.DeviceNumber);
  return library;
}

// A creation request.
inline TesseraDeviceInfo Request(std::initializer_list<std::uint16_t> drives, std::uint16_t slots) {
  TesseraDeviceInfo request{};
  request.NumberOfDrives = static_cast<std::uint16_t>(drives.size());
  std::copy(drives.begin(), drives.end(), request.Drives);
  request.NumberOfSlots = slots;
  return request;
}

inline std::vector<std::uint16_t> Drives(const TesseraDeviceInfo& entry) {
  return {entry.Drives, entry.Drives + std::min<std::size_t>(entry.NumberOfDrives, kMaxDrives)};
}

inline const TesseraDeviceInfo& Entry(const PartcfgState& state, std::uint32_t i) {
  return state.Context.Table.Devices[i];
}

// The bytes of the entries in use, to compare a table before and after.
inline std::vector<std::uint8_t> TableBytes(const PartcfgState& state) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(state.Context.Table.Devices.get());
  return {begin, begin + state.Context.Table.NumberOfDevices * sizeof(TesseraDeviceInfo)};
}

}  // namespace tessera::partcfg::testing
