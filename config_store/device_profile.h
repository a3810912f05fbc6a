// DeviceProfile: one device section "DEVICE%d" of the tape engine's
// configuration, and the operations that read, write and count the
// sections. The sections are reached only through MEDIAKIT.
//
// The operations keep no state and take no lock; they may run on any
// thread. Inside a registry transaction their registry calls belong to it.
#pragma once

#include <cstdint>
#include <span>

#include "config_store/device_info.h"

namespace tessera {

// Results of the section operations.
inline constexpr std::uint16_t kSectionNoInfo = 3;           // no "Info" value
inline constexpr std::uint16_t kSectionNotWritten = 214;     // the section could not be written
inline constexpr std::uint16_t kSectionInfoMalformed = 219;  // "Info" lacks a field

inline constexpr std::uint16_t kMaxDeviceSections = 255;
inline constexpr std::uint16_t kNoDefaultBlockFactor = 0xFFFF;

struct DeviceProfile {
  std::uint16_t DeviceNumber;  // the d of "DEVICE%d"; set by the caller
  std::uint16_t Board;         // Board to Type and Description: "Info"
  std::uint16_t Bus;
  std::uint16_t ScsiId;
  std::uint16_t Lun;
  std::uint16_t Type;
  std::uint16_t ReadShots;   // read as "READSHOTS", written as "ReadShots"
  std::uint16_t WriteShots;  // read as "WRITESHOTS", written as "WriteShots"
  char Description[40];      // terminated; at most 39 characters
  std::uint16_t NumberOfReservedDrives;
  std::uint16_t ReservedDrives[kMaxDrives];
  std::uint16_t NumberOfUnReservedDrives;
  std::uint16_t UnReservedDrives[kMaxDrives];
  std::uint16_t CleaningTapeSlot;    // 0xFFFF: none
  std::uint16_t DefaultBlockFactor;  // 0xFFFF: none
  std::uint32_t DisabledDrives;
  std::uint16_t BarCodeInstall;
  std::uint16_t SetBarCodeTapeToBlank;
  std::uint16_t SetAutoCleaningTime;
  char SerialNumber[32];  // not necessarily terminated
  std::uint8_t WorldWideID[8];
};

// Reads the section of profile->DeviceNumber into *profile, which the caller
// has cleared but for DeviceNumber. The drive lists, "DisabledDrives" and
// the bar code and cleaning settings are read only for a tape library (Type
// 17). Returns 0; kSectionNoInfo when the section has no "Info" (the profile
// stays as the caller cleared it); kSectionInfoMalformed when "Info" does
// not give all six fields (those read stay set, nothing else is read). An
// "Info" text is read without its blanks; a description longer than 39
// characters is cut.
std::uint16_t ReadDeviceProfile(DeviceProfile* profile);

// Writes *profile to the section of its DeviceNumber: "Info" always; the
// drive lists and the library settings of a tape library when not 0;
// "ReadShots", "WriteShots" when not 0; "CleaningTapeSlot" and
// "DefaultBlockFactor" when not 0xFFFF; "SerialNumber" (32 bytes) and
// "WorldWideID" (8 bytes) always. A value skipped keeps what the section
// held. Returns 0, or kSectionNotWritten when a write fails: when "Info"
// cannot be written nothing else is touched (the old "Info" is already
// gone), and a later write that fails ends the write there, so that the
// caller's registry transaction can undo it.
std::uint16_t WriteDeviceProfile(const DeviceProfile& profile);

// Reads "ReservedDrives" (reserved) or "UnReservedDrives" of the device's
// section into `list` and *count. Entries past the list, and entries whose
// item does not read as a number, keep what they held. Always 0.
std::uint16_t ReadDriveList(std::uint16_t device_number, std::span<std::uint16_t, kMaxDrives> list,
                            std::uint16_t* count, bool reserved);

// Writes the first `count` entries of `list` (at most kMaxDrives) as
// "ReservedDrives" or "UnReservedDrives". 0, or the error of the write; a
// list whose text would exceed 99 characters is refused with
// ERROR_INSUFFICIENT_BUFFER and nothing is written, unless the section
// holds that very list already (then it is left as it is, whatever its
// length).
std::uint16_t WriteDriveList(std::uint16_t device_number,
                             std::span<const std::uint16_t, kMaxDrives> list, std::uint16_t count,
                             bool reserved);

// True when `profile` is what an unused section reads as (unused_entry.h).
bool IsUnusedSectionProfile(const DeviceProfile& profile);

// *count := the number of consecutive sections DEVICE0, DEVICE1, ... that
// exist, at most 255. Always 0.
std::uint16_t CountDevices(std::uint16_t* count);

// Removes every blank (space character) from the terminated text, in place.
void RemoveBlanks(char* text);

}  // namespace tessera
