// Asking a tape library at an address what it is, as the tape engine does
// before it writes the library's section: its identification (INQUIRY), its
// unit serial number (INQUIRY page 0x80) and its number of drives (the
// element address assignment page); and finding the medium changers the
// machine's SCSI device map lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessera::engine_config {

struct ProbedLibrary {
  std::string identification;  // vendor, product, revision: 28 characters
  std::string serial;          // empty when the library has none
  std::uint16_t drives = 0;
};

// False with *error when the device does not answer INQUIRY or its element
// address assignment page.
bool ProbeLibrary(std::uint16_t board, std::uint16_t bus, std::uint16_t target, std::uint16_t lun,
                  ProbedLibrary* out, std::string* error);

struct ScsiAddress {
  std::uint16_t board, bus, target, lun;
};

// Every unit of "HARDWARE\DEVICEMAP\Scsi" whose "Type" is
// "MediumChangerPeripheral", in key order.
std::vector<ScsiAddress> ListMediumChangers();

}  // namespace tessera::engine_config
