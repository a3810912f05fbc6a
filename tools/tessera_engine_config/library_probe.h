// Asking a tape library at an address what it is, as the tape engine does
// before it writes the library's section: its identification (INQUIRY), its
// unit serial number (INQUIRY page 0x80) and its numbers of drives, slots
// and mail slots (the element address assignment page); and finding the medium changers the
// machine's SCSI device map lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessera::engine_config {

struct ScsiAddress {
  std::uint16_t board, bus, target, lun;
};

// One data transfer element of the library, and the drive behind it.
struct ProbedDrive {
  std::uint16_t element = 0;
  std::string identifier;  // the element's device identifier; empty: none reported
  // The kernel's tape device whose unit serial number the identifier holds;
  // none when the kernel has no such device.
  std::optional<ScsiAddress> device;
  std::string device_identification;  // its vendor and model
  std::string device_serial;
};

struct ProbedLibrary {
  std::string identification;  // vendor, product, revision: 28 characters
  std::string serial;          // empty when the library has none
  std::uint16_t drives = 0;    // the element address assignment page's counts
  std::uint16_t slots = 0;
  std::uint16_t mail_slots = 0;
  // A simulated library's drives are stand-ins that no kernel has: each is
  // recorded. A real library's are recorded only where `device` was found.
  bool simulated = false;
  std::vector<ProbedDrive> drive_elements;  // in element order
};

// False with *error when the device does not answer INQUIRY or its element
// address assignment page. The drive elements are read with their device
// identifiers (READ ELEMENT STATUS, DVCID); a library that does not report
// them gives elements without identifiers.
bool ProbeLibrary(std::uint16_t board, std::uint16_t bus, std::uint16_t target, std::uint16_t lun,
                  ProbedLibrary* out, std::string* error);

// The kernel's tape device (of `devices`) whose serial number the drive
// element's identifier holds, filled into `drive`; false when none does.
// Pure, for tests.
struct KernelTapeDevice {
  ScsiAddress address;
  std::string identification, serial;
};
bool MatchKernelDrive(const std::vector<KernelTapeDevice>& devices, ProbedDrive* drive);

// Every unit of "HARDWARE\DEVICEMAP\Scsi" whose "Type" is
// "MediumChangerPeripheral", in key order.
std::vector<ScsiAddress> ListMediumChangers();

}  // namespace tessera::engine_config
