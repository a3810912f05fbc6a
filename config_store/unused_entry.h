// An unused entry: a device number whose device is gone while a device above
// it keeps its number. Device numbers never move (the tape engine, backup
// products and the libraries' drive lists name devices by number), so a
// freed number in the middle of the table stays taken by one of these.
//
// Stored as an unused section ("Info" kUnusedSectionInfo), which discovery
// reads back as such; type 0x8000, so every reader that does not know it
// passes it over as it would a shared device. Only the description tells the
// two apart.
#pragma once

#include <cstdint>
#include <cstring>

#include "config_store/device_info.h"

namespace tessera {

inline constexpr char kUnusedDescription[] = "(unused)";

// "Info" of an unused section.
inline constexpr char kUnusedSectionInfo[] = "board-0,bus-0,scsiid-0,lun-0,type-32768,(unused)";

inline bool IsUnusedEntry(const TesseraDeviceInfo& entry) {
  return entry.Type == kTypeSharedOrUnknown &&
         strncmp(entry.Description, kUnusedDescription, sizeof entry.Description) == 0;
}

// Makes *entry the unused entry of device `number`: every other byte zero.
inline void MakeUnusedEntry(std::uint16_t number, TesseraDeviceInfo* entry) {
  *entry = TesseraDeviceInfo{};
  entry->DeviceNumber = number;
  entry->Type = kTypeSharedOrUnknown;
  std::memcpy(entry->Description, kUnusedDescription, sizeof kUnusedDescription);
}

}  // namespace tessera
