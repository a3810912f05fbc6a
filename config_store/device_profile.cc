#include "config_store/device_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "config_store/drive_list.h"
#include "config_store/registry_names.h"
#include "config_store/unused_entry.h"
#include "outside/mediakit/mediakit.h"
#include "platform/win32_types.h"

namespace tessera {
namespace {

// Passed as the read default of "Info": its absence is recognised by it.
constexpr char kNoInfo[] = "!@!#$";
constexpr std::size_t kInfoBufferSize = 300;
constexpr std::uint32_t kBinaryBufferSize = 300;

const char* DriveListName(bool reserved) {
  return reserved ? "ReservedDrives" : "UnReservedDrives";
}

// Keeps the low 16 bits, so the default 0xFFFF passes through unchanged, while a stored 0x10005
// would become 5.
std::uint16_t Low16(std::int32_t value) { return static_cast<std::uint16_t>(value); }

// Reads a binary value into a cleared buffer of 300 bytes and keeps its
// first out.size() bytes; an absent value leaves `out` alone.
void ReadBinaryInto(const char* section, const char* name, std::span<std::uint8_t> out) {
  // Clearing matters because the copy below takes out.size() bytes whatever length was read: a
  // 5-byte serial number fills the 32-byte field with 5 bytes and 27 zeros. `out` must not be
  // larger than this buffer.
  std::uint8_t buffer[kBinaryBufferSize] = {};
  std::uint32_t length = kBinaryBufferSize;
  if (mediakit::ReadProfileBinary(section, name, buffer, &length, nullptr) == ERROR_SUCCESS) {
    std::memcpy(out.data(), buffer, out.size());
  }
}

}  // namespace

// Compacts in place: `out` never gets ahead of `in`, so no unread character is overwritten. Only
// the space character goes; tabs stay. "type-17, Main Library" becomes "type-17,MainLibrary".
void RemoveBlanks(char* text) {
  if (text == nullptr) return;
  char* out = text;
  for (char* in = text; *in != '\0'; ++in) {
    if (*in != ' ') *out++ = *in;
  }
  *out = '\0';
}

std::uint16_t ReadDriveList(std::uint16_t device_number, std::span<std::uint16_t, kMaxDrives> list,
                            std::uint16_t* count, bool reserved) {
  *count = 0;
  std::string section = DeviceSectionName(device_number);
  // Room for 32 numbers of any size: a text longer than the composed limit
  // (written by another program) is read whole, never cut inside a number,
  // which would name another device.
  char text[kDriveListReadBufferSize] = {};
  mediakit::ReadProfileText(section.c_str(), DriveListName(reserved), "", text, sizeof text, "");
  // An absent or empty list ends here with a count of 0 and the entries of `list` untouched, so
  // callers must go by the count.
  if (text[0] == '\0') return 0;
  *count = ParseDriveList(text, list);
  return 0;
}

std::uint16_t WriteDriveList(std::uint16_t device_number,
                             std::span<const std::uint16_t, kMaxDrives> list, std::uint16_t count,
                             bool reserved) {
  if (count > kMaxDrives) count = kMaxDrives;
  // The list the section holds already stays as it is, whatever its length:
  // a library's own list, written by the tape engine, may be longer than
  // the limit, and the save writes it back unchanged before it keeps it.
  std::uint16_t held[kMaxDrives] = {};
  std::uint16_t held_count = 0;
  ReadDriveList(device_number, held, &held_count, reserved);
  if (held_count == count && std::equal(list.begin(), list.begin() + count, held)) return 0;
  std::string text;
  if (!FormatDriveList(list.first(count), &text)) return ERROR_INSUFFICIENT_BUFFER;
  std::string section = DeviceSectionName(device_number);
  return static_cast<std::uint16_t>(
      mediakit::WriteProfileText(section.c_str(), DriveListName(reserved), text.c_str()));
}

bool IsUnusedSectionProfile(const DeviceProfile& profile) {
  return profile.Type == kTypeSharedOrUnknown && profile.Board == 0 && profile.Bus == 0 &&
         profile.ScsiId == 0 && profile.Lun == 0 &&
         std::strncmp(profile.Description, kUnusedDescription, sizeof profile.Description) == 0;
}

// Probes upward from DEVICE0 and stops at the first section whose probe fails, so a gap hides what
// follows: with sections 0, 1 and 3 the count is 2.
std::uint16_t CountDevices(std::uint16_t* count) {
  std::uint16_t n = 0;
  while (n < kMaxDeviceSections) {
    std::uint32_t values = 0;
    if (mediakit::ProbeProfileSection(DeviceSectionName(n).c_str(), &values) != 0) break;
    ++n;
  }
  *count = n;
  return 0;
}

std::uint16_t ReadDeviceProfile(DeviceProfile* profile) {
  const std::string section = DeviceSectionName(profile->DeviceNumber);
  const char* s = section.c_str();

  char info[kInfoBufferSize] = {};
  mediakit::ReadProfileText(s, "Info", kNoInfo, info, sizeof info, "");
  // Recognising the default separates a missing "Info" from one that is present but unusable,
  // which gets a different result below.
  if (std::strcmp(info, kNoInfo) == 0) return kSectionNoInfo;

  // This has to come before the scan, because %39s stops at white space and would keep only the
  // first word of a description.
  RemoveBlanks(info);
  // The description takes the rest of the text, cut to what the field holds.
  int fields = std::sscanf(info, "board-%hu,bus-%hu,scsiid-%hu,lun-%hu,type-%hu,%39s",
                           &profile->Board, &profile->Bus, &profile->ScsiId, &profile->Lun,
                           &profile->Type, profile->Description);
  // sscanf stores each field as it matches, so a text ending after "type-17" returns 5 with Board
  // to Type already set. A text with nothing to scan returns EOF, which is also below 6.
  if (fields < 6) return kSectionInfoMalformed;

  if (profile->Type == kTypeTapeLibrary) {
    // The result can be ignored, as ReadDriveList always returns 0; an absent list shows as a
    // count of 0.
    ReadDriveList(profile->DeviceNumber, profile->ReservedDrives, &profile->NumberOfReservedDrives,
                  true);
    ReadDriveList(profile->DeviceNumber, profile->UnReservedDrives,
                  &profile->NumberOfUnReservedDrives, false);
    profile->DisabledDrives =
        static_cast<std::uint32_t>(mediakit::ReadProfileNumber(s, "DisabledDrives", 0, ""));
    profile->BarCodeInstall = Low16(mediakit::ReadProfileNumber(s, "BarCodeInstall", 0, ""));
    profile->SetBarCodeTapeToBlank =
        Low16(mediakit::ReadProfileNumber(s, "SetBarCodeTapeToBlank", 0, ""));
    profile->SetAutoCleaningTime =
        Low16(mediakit::ReadProfileNumber(s, "SetAutoCleaningTime", 0, ""));
  }

  profile->ReadShots = Low16(mediakit::ReadProfileNumber(s, "READSHOTS", 0, ""));
  profile->WriteShots = Low16(mediakit::ReadProfileNumber(s, "WRITESHOTS", 0, ""));
  // The default equals kNoCleaningSlot, the value WriteDeviceProfile leaves out, so "none"
  // survives a write to a new section and a read back. DefaultBlockFactor works the same way.
  profile->CleaningTapeSlot = Low16(mediakit::ReadProfileNumber(s, "CleaningTapeSlot", 0xFFFF, ""));
  profile->DefaultBlockFactor =
      Low16(mediakit::ReadProfileNumber(s, "DefaultBlockFactor", 0xFFFF, ""));

  // Each read gets the whole buffer: a short serial number must not shorten
  // the read of the world wide identifier.
  ReadBinaryInto(
      s, "SerialNumber",
      {reinterpret_cast<std::uint8_t*>(profile->SerialNumber), sizeof profile->SerialNumber});
  ReadBinaryInto(s, "WorldWideID", profile->WorldWideID);
  return 0;
}

std::uint16_t WriteDeviceProfile(const DeviceProfile& profile) {
  const std::string section = DeviceSectionName(profile.DeviceNumber);
  const char* s = section.c_str();

  char info[kInfoBufferSize];
  // The precision stops at 39 characters, so a Description without a terminator is not read past
  // its end. The longest text is 31 fixed characters, five numbers of 5 digits and 39 of
  // description, 95 in all, well within the buffer.
  std::snprintf(info, sizeof info, "board-%hu,bus-%hu,scsiid-%hu,lun-%hu,type-%hu,%.*s",
                profile.Board, profile.Bus, profile.ScsiId, profile.Lun, profile.Type,
                static_cast<int>(strnlen(profile.Description, sizeof profile.Description - 1)),
                profile.Description);
  // The result is not checked, so a section that has no "Info" yet goes on to the write.
  mediakit::DeleteProfileValue(s, "Info");
  if (mediakit::WriteProfileText(s, "Info", info) != 0) return kSectionNotWritten;

  // The cast to signed keeps the bit pattern: a DisabledDrives with all 32 bits set is passed as
  // -1, and the reader's cast back to unsigned restores it.
  auto number = [&](const char* name, std::uint32_t value) {
    return mediakit::WriteProfileNumber(s, name, static_cast<std::int32_t>(value), "") == 0;
  };
  // Each step below runs only while `ok` holds, so nothing more is written after the first
  // failure.
  bool ok = true;
  if (profile.Type == kTypeTapeLibrary) {
    if (ok && profile.NumberOfReservedDrives != 0) {
      ok = WriteDriveList(profile.DeviceNumber, profile.ReservedDrives,
                          profile.NumberOfReservedDrives, true) == 0;
    }
    if (ok && profile.NumberOfUnReservedDrives != 0) {
      ok = WriteDriveList(profile.DeviceNumber, profile.UnReservedDrives,
                          profile.NumberOfUnReservedDrives, false) == 0;
    }
    if (ok && profile.DisabledDrives != 0) ok = number("DisabledDrives", profile.DisabledDrives);
    if (ok && profile.BarCodeInstall != 0) ok = number("BarCodeInstall", profile.BarCodeInstall);
    if (ok && profile.SetBarCodeTapeToBlank != 0) {
      ok = number("SetBarCodeTapeToBlank", profile.SetBarCodeTapeToBlank);
    }
    if (ok && profile.SetAutoCleaningTime != 0) {
      ok = number("SetAutoCleaningTime", profile.SetAutoCleaningTime);
    }
  }
  if (ok && profile.ReadShots != 0) ok = number("ReadShots", profile.ReadShots);
  if (ok && profile.WriteShots != 0) ok = number("WriteShots", profile.WriteShots);
  // Here 0 is a real value and gets written; only 0xFFFF means there is nothing to store.
  if (ok && profile.CleaningTapeSlot != kNoCleaningSlot) {
    ok = number("CleaningTapeSlot", profile.CleaningTapeSlot);
  }
  if (ok && profile.DefaultBlockFactor != kNoDefaultBlockFactor) {
    ok = number("DefaultBlockFactor", profile.DefaultBlockFactor);
  }
  if (ok) {
    // The full 32 bytes are written, not a string length, because the serial number may lack a
    // terminator.
    ok = mediakit::WriteProfileBinary(s, "SerialNumber", profile.SerialNumber,
                                      sizeof profile.SerialNumber, "") == 0;
  }
  if (ok) {
    ok = mediakit::WriteProfileBinary(s, "WorldWideID", profile.WorldWideID,
                                      sizeof profile.WorldWideID, "") == 0;
  }
  // Whichever write failed, the caller sees the same code; a drive list refused for its length is
  // reported this way too.
  return ok ? 0 : kSectionNotWritten;
}

}  // namespace tessera
