/*
 * Turns the description of one tape library into numbered DEVICE sections in the registry, the
 * library's first and its drives' right after it. AddLibrarySections checks the setup, frees the
 * library's board of virtual libraries, and then, inside one transaction, looks for taken
 * addresses, picks the next number and has WriteSections write everything. The helpers below it
 * signal failure by their return value and leave the undoing to that transaction, which takes
 * effect only when committed. Numbers are taken to run from 0 without gaps, and both the search
 * for an address and the choice of a new number rest on that.
 */
#include "tools/tessera_engine_config/engine_sections.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/configuration_load.h"
#include "config_store/configuration_save.h"
#include "config_store/former_virtual_sections.h"
#include "config_store/unused_entry.h"
#include "config_store/virtual_adapter_board.h"
#include "outside/mediakit/mediakit.h"
#include "platform/registry.h"
#include "platform/win32_error.h"

namespace tessera::engine_config {
namespace {

constexpr int kMaxSections = 255;
constexpr std::uint16_t kTapeLibrary = 17;

std::string Section(int d) { return "DEVICE" + std::to_string(d); }

// Probes DEVICE0, DEVICE1 and so on up to the first that is missing, so the count is also the next
// number to use. A section behind a gap is not seen, which is why a freed number has to keep a
// section with a marker text.
int CountSections() {
  int n = 0;
  while (n < kMaxSections && mediakit::ProbeProfileSection(Section(n).c_str(), nullptr) == 0) ++n;
  return n;
}

// Board 2, bus 0, target 3, lun 0 and type 17 give "board-2,bus-0,scsiid-3,lun-0,type-17," and
// then the identification. ReadAddress parses the front part back, so the two formats must change
// together.
std::string Info(std::uint16_t board, std::uint16_t bus, std::uint16_t id, std::uint16_t lun,
                 std::uint16_t type, const std::string& description) {
  char info[300];
  std::snprintf(info, sizeof info, "board-%u,bus-%u,scsiid-%u,lun-%u,type-%u,%s", board, bus, id,
                lun, type, description.c_str());
  return info;
}

bool WriteSerial(const std::string& section, const std::string& serial) {
  // The value has a fixed size of 32 bytes: a shorter serial number is filled up with zeros, a
  // longer one is cut and then has no zero at its end.
  char bytes[32] = {};
  std::memcpy(bytes, serial.data(), std::min<std::size_t>(serial.size(), sizeof bytes));
  return mediakit::WriteProfileBinary(section.c_str(), "SerialNumber", bytes, sizeof bytes, "") ==
         0;
}

std::string DriveIdentification(const LibrarySetup& setup) {
  if (!setup.drive_identification.empty()) return setup.drive_identification;
  // The vendor takes exactly 8 columns, padded with spaces, so that the product starts at the
  // ninth: "A" becomes "A", 7 spaces and "TAPE DRIVE      0100", 28 characters in all.
  std::string vendor = setup.identification.substr(0, 8);
  vendor.resize(8, ' ');
  return vendor + "TAPE DRIVE      0100";
}

// Where each drive is: as the probe found them, else at the SCSI ids after
// the library's on its bus.
std::vector<LibrarySetup::DriveDevice> DriveDevices(const LibrarySetup& setup) {
  if (!setup.drive_devices.empty()) return setup.drive_devices;
  std::vector<LibrarySetup::DriveDevice> devices;
  for (int k = 0; k < setup.drives; ++k) {
    // A library at target 3 with serial LIB1 and 2 drives gets drives at ids 4 and 5 with serials
    // LIB1-D0 and LIB1-D1.
    devices.push_back({setup.board, setup.bus, static_cast<std::uint16_t>(setup.target + 1 + k), 0,
                       "", setup.serial + "-D" + std::to_string(k)});
  }
  return devices;
}

// Must run inside the caller's transaction: it stops at the first refused write and leaves the
// earlier ones for that transaction to drop. `library` is the number of the library's section, and
// its drives take the numbers that follow.
bool WriteSections(const LibrarySetup& setup, int library, std::string* error) {
  std::string drives;
  for (int k = 0; k < setup.drives; ++k) {
    // Device numbers, not SCSI ids: library 5 with two drives gives "6,7". The loop over the
    // devices below must number its sections the same way.
    drives += (k ? "," : "") + std::to_string(library + 1 + k);
  }
  const std::string s = Section(library);
  bool ok = mediakit::WriteProfileText(s.c_str(), "Info",
                                       Info(setup.board, setup.bus, setup.target, setup.lun,
                                            kTapeLibrary, setup.identification)
                                           .c_str()) == 0 &&
            WriteSerial(s, setup.serial);
  // A library without drives gets no ReservedDrives value at all, rather than an empty one.
  if (ok && !drives.empty()) {
    ok = mediakit::WriteProfileText(s.c_str(), "ReservedDrives", drives.c_str()) == 0;
  }
  if (ok && setup.cleaning_slot) {
    ok = mediakit::WriteProfileNumber(s.c_str(), "CleaningTapeSlot", *setup.cleaning_slot, "") == 0;
  }
  if (ok && setup.world_wide_id) {
    ok = mediakit::WriteProfileBinary(s.c_str(), "WorldWideID", setup.world_wide_id->data(), 8,
                                      "") == 0;
  }
  const std::string drive_id = DriveIdentification(setup);
  const std::vector<LibrarySetup::DriveDevice> devices = DriveDevices(setup);
  for (std::size_t k = 0; ok && k < devices.size(); ++k) {
    const LibrarySetup::DriveDevice& drive = devices[k];
    const std::string d = Section(library + 1 + static_cast<int>(k));
    ok = mediakit::WriteProfileText(
             d.c_str(), "Info",
             Info(drive.board, drive.bus, drive.target, drive.lun, setup.drive_type,
                  drive.identification.empty() ? drive_id : drive.identification)
                 .c_str()) == 0 &&
         WriteSerial(d, drive.serial);
  }
  if (!ok) *error = "the registry refused a write of the tape engine's configuration";
  return ok;
}

// Reads the address from a section's Info text. False when the section is marked as freed or when
// fewer than four numbers can be read; `address` may then be partly filled and must not be used.
bool ReadAddress(int d, unsigned address[4]) {
  char info[300] = {};
  mediakit::ReadProfileText(Section(d).c_str(), "Info", "", info, sizeof info, "");
  if (std::string_view(info) == kUnusedSectionInfo) return false;  // a freed number: no address
  std::string text;
  for (const char* p = info; *p; ++p) {
    // Spaces are dropped before parsing, so "board-2, bus-0" reads like "board-2,bus-0". The
    // comparison with the marker above needs the text as stored and therefore comes first.
    if (*p != ' ') text += *p;
  }
  return std::sscanf(text.c_str(), "board-%u,bus-%u,scsiid-%u,lun-%u", &address[0], &address[1],
                     &address[2], &address[3]) == 4;
}

}  // namespace

std::optional<int> SectionWithAddress(std::uint16_t board, std::uint16_t bus,
                                      std::uint16_t target, std::uint16_t lun) {
  // Goes through the sections in order and returns the lowest number with this address. Sections
  // of virtual libraries count too, so an address they hold is taken.
  const int sections = CountSections();
  for (int d = 0; d < sections; ++d) {
    unsigned a[4];
    if (ReadAddress(d, a) && a[0] == board && a[1] == bus && a[2] == target && a[3] == lun) {
      return d;
    }
  }
  return std::nullopt;
}

// A snapshot outside any transaction of its own; AddLibrarySections looks again inside its
// transaction before it writes.
bool AddressConfigured(std::uint16_t board, std::uint16_t bus, std::uint16_t target,
                       std::uint16_t lun) {
  return SectionWithAddress(board, bus, target, lun).has_value();
}

namespace {

// Virtual libraries get the virtual adapter's board, or, before its port is
// registered, the lowest free one; a host adapter may take that board
// since. When a stored virtual library sits on `board` while the adapter's
// board is another, the configuration is loaded (which gives the virtual
// libraries the adapter's board) and saved, as any later save would do, so
// that the board is free for the library. False with *error when that
// cannot be done.
bool MoveVirtualLibrariesOff(std::uint16_t board, std::string* error) {
  std::vector<StoredVirtualSection> stored;
  if (StoredVirtualSections(&stored) != ERROR_SUCCESS) return true;  // none to move
  const bool on_board = std::any_of(stored.begin(), stored.end(),
                                    [&](const StoredVirtualSection& s) { return s.Board == board; });
  const std::optional<std::uint16_t> adapter = VirtualAdapterBoard();
  // Nothing is moved when no virtual library is on the board, when the adapter's board is not
  // known and there is no place to move to, or when they already sit where the adapter is.
  if (!on_board || !adapter || *adapter == board) return true;
  DeviceTable table;
  // With virtual libraries stored on board 1 and the adapter on board 2, the load assigns them
  // board 2 and the save writes that into their sections. A failed load is not saved, which keeps
  // the stored configuration as it was.
  DWORD status = LoadConfiguration(&table);
  if (status == ERROR_SUCCESS) status = SaveConfiguration(&table);
  if (status != ERROR_SUCCESS) {
    *error = "the virtual libraries on board " + std::to_string(board) +
             " could not be moved to the virtual adapter's board " + std::to_string(*adapter) +
             ": " + platform::DescribeWin32Error(status);
    return false;
  }
  return true;
}

std::string Address(std::uint16_t board, std::uint16_t bus, std::uint16_t target,
                    std::uint16_t lun) {
  return std::to_string(board) + ":" + std::to_string(bus) + ":" + std::to_string(target) + ":" +
         std::to_string(lun);
}

}  // namespace

bool AddLibrarySections(const LibrarySetup& setup, std::uint16_t* library, std::string* error) {
  if (setup.drives > 32) {
    *error = "a library has at most 32 drives";
    return false;
  }
  // ReservedDrives is built from `drives` but the drive sections from `drive_devices`, so
  // differing counts would list drives without sections or the reverse.
  if (!setup.drive_devices.empty() && setup.drive_devices.size() != setup.drives) {
    *error = "the number of drives and the drives found differ";
    return false;
  }
  // Matters only when the ids are derived. The last drive gets target + drives: target 250 with 5
  // drives ends at 255 and passes, with 6 it is refused.
  if (setup.drive_devices.empty() && setup.target + setup.drives > 255) {
    *error = "the drives' SCSI ids would pass 255";
    return false;
  }
  if (setup.identification.empty() || setup.identification.size() > 39) {
    *error = "the identification must have 1 to 39 characters";
    return false;
  }
  // Comes before the address checks, so that they see the virtual libraries on their new board and
  // do not refuse the library for an address that is being vacated.
  if (!MoveVirtualLibrariesOff(setup.board, error)) return false;
  // Every return from here to the commit leaves the transaction uncommitted.
  reg::Transaction transaction;
  if (transaction.status() != ERROR_SUCCESS) {
    *error =
        "the registry could not be opened: " + platform::DescribeWin32Error(transaction.status());
    return false;
  }
  // Checked inside the transaction, so that no other writer slips in between.
  if (const std::optional<int> d =
          SectionWithAddress(setup.board, setup.bus, setup.target, setup.lun)) {
    *error = "DEVICE" + std::to_string(*d) + " already has the library's address " +
             Address(setup.board, setup.bus, setup.target, setup.lun);
    return false;
  }
  // WriteSections derives the same list again from the unchanged setup, so the addresses checked
  // here are the ones it writes.
  const std::vector<LibrarySetup::DriveDevice> devices = DriveDevices(setup);
  for (std::size_t k = 0; k < devices.size(); ++k) {
    const LibrarySetup::DriveDevice& drive = devices[k];
    if (const std::optional<int> d =
            SectionWithAddress(drive.board, drive.bus, drive.target, drive.lun)) {
      *error = "DEVICE" + std::to_string(*d) + " already has the address " +
               Address(drive.board, drive.bus, drive.target, drive.lun) + " of drive " +
               std::to_string(k);
      return false;
    }
  }
  // Counted inside the transaction as well, so the number cannot be taken by another writer before
  // the sections are written.
  const int first = CountSections();
  // One section for the library and one for each drive: with 250 sections present, 4 drives just
  // fit and 5 do not.
  if (first + 1 + setup.drives > kMaxSections) {
    *error = "the tape engine keeps at most 255 device sections";
    return false;
  }
  if (!WriteSections(setup, first, error)) return false;
  // The caller gets the device number only after the commit has succeeded; until then *library is
  // left untouched.
  if (DWORD status = transaction.Commit(); status != ERROR_SUCCESS) {
    *error = "the registry refused the configuration: " + platform::DescribeWin32Error(status);
    return false;
  }
  *library = static_cast<std::uint16_t>(first);
  return true;
}

}  // namespace tessera::engine_config
