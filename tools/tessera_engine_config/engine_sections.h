// The tape engine's device sections of one tape library and its drives, as
// the tape engine writes them when it finds a library: one "DEVICE%d" for
// the library ("Info", "ReservedDrives", "SerialNumber", and when given
// "CleaningTapeSlot" and "WorldWideID"), then one per drive ("Info",
// "SerialNumber"), numbered after the sections already there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessera::engine_config {

struct LibrarySetup {
  std::uint16_t board = 0;
  std::uint16_t bus = 0;
  std::uint16_t target = 0;
  std::uint16_t lun = 0;
  // Vendor (8), product (16) and revision (4), as INQUIRY reports them.
  std::string identification;
  std::string serial;
  std::uint16_t drives = 0;
  // The drives sit on the library's bus, at the SCSI ids after its own,
  // unless `drive_devices` names where each is (the kernel's devices a
  // probe found); then `drives` is their number.
  struct DriveDevice {
    std::uint16_t board = 0, bus = 0, target = 0, lun = 0;
    std::string identification;  // vendor and product
    std::string serial;
  };
  std::vector<DriveDevice> drive_devices;
  std::uint16_t drive_type = 5;
  std::string drive_identification;  // empty: the library's vendor, "TAPE DRIVE"
  std::optional<std::uint16_t> cleaning_slot;
  std::optional<std::array<std::uint8_t, 8>> world_wide_id;
};

// Writes the sections in one registry transaction. On success *library
// holds the library's device number. On failure nothing is written and
// *error says why (the section that has an address already, too many
// sections, the registry's refusal). Virtual libraries given the library's
// board before a host adapter took it are first moved to the virtual
// adapter's board, by a configuration save.
bool AddLibrarySections(const LibrarySetup& setup, std::uint16_t* library, std::string* error);

// True when some device section has this address.
bool AddressConfigured(std::uint16_t board, std::uint16_t bus, std::uint16_t target,
                       std::uint16_t lun);

}  // namespace tessera::engine_config
