#include "config_store/device_discovery.h"

#include <cstring>
#include <string>

#include "config_store/registry_names.h"
#include "config_store/registry_values.h"
#include "config_store/shared_devices.h"
#include "config_store/trace_log.h"
#include "config_store/unused_entry.h"
#include "outside/mediakit/mediakit.h"
#include "outside/roster/roster.h"
#include "platform/registry.h"
#include "raw_scsi/cdbxfer.h"

namespace tessera {
namespace {

constexpr std::size_t kDescriptionReadSize = 200;
constexpr DWORD kDriverNameCapacity = 128;
constexpr std::uint32_t kInquiryLength = 40;
constexpr std::size_t kInquiryIdentificationOffset = 8;
// 8 bytes of vendor, 16 of product and 4 of revision, as standard INQUIRY data lays them out.
constexpr std::size_t kInquiryIdentificationLength = 28;
constexpr std::uint32_t kPageLength = 40;
constexpr std::uint32_t kElementAddressPage = 0x1D;
// Bytes of the page that hold the counts read: its first nine 16-bit words.
constexpr std::size_t kPageWordsUsed = 18;

bool ReadsFromZero(const roster::ChangerListEntry& entry) {
  return (entry.Options & roster::kSlotsFromZero) != 0;
}

std::uint16_t BigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The element address assignment page, in the four forms a library may
// answer; false when none does.
bool ReadElementAddressPage(const TesseraDeviceInfo& entry, std::uint8_t (&page)[kPageLength]) {
  const std::uint32_t b = entry.Board, u = entry.Bus, i = entry.ScsiId, l = entry.Lun;
  // The buffer is cleared before each try, so that bytes left by a failed one cannot be taken for
  // part of a later answer.
  std::memset(page, 0, sizeof page);
  if (RawDeviceModeSense(b, u, i, l, page, kPageLength, 0, kElementAddressPage) == 0) return true;
  std::memset(page, 0, sizeof page);
  if (RawDeviceModeSenseDbd(b, u, i, l, page, kPageLength, 8, 0, kElementAddressPage) == 0) {
    return true;
  }
  std::memset(page, 0, sizeof page);
  if (RawDeviceModeSense(b, u, i, l, page, kPageLength, 8, kElementAddressPage) == 0) return true;
  std::memset(page, 0, sizeof page);
  return RawDeviceModeSenseDbd(b, u, i, l, page, kPageLength, 8, 8, kElementAddressPage) == 0;
}

// True when the "Driver" of the device's host adapter is one whose devices
// are shared.
bool BehindSharedAdapter(std::uint16_t board) {
  std::string path(kScsiDeviceMapPath);
  path += '\\';
  path += ScsiPortKeyName(board);
  reg::RegKey port;
  // A missing adapter key, or a "Driver" value that cannot be read, counts as not shared, so the
  // device keeps its type.
  if (reg::OpenKey(reg::RegKey::LocalMachine(), path, &port) != ERROR_SUCCESS) return false;
  std::string driver;
  bool shared = ReadStringValue(port, "Driver", kDriverNameCapacity, &driver) == ERROR_SUCCESS &&
                IsSharedAdapterDriver(driver);
  port.Close();
  return shared;
}

bool HasWorldWideId(const DeviceProfile& profile) {
  for (std::uint8_t byte : profile.WorldWideID) {
    if (byte != 0) return true;
  }
  return false;
}

}  // namespace

std::uint16_t ReadDeviceDescription(std::uint16_t d, std::span<char, 40> text) {
  std::string section = DeviceSectionName(d);
  char info[kDescriptionReadSize] = {};
  mediakit::ReadProfileText(section.c_str(), "Info", "", info, sizeof info, "");
  if (info[0] == '\0') return 0xFFFF;
  const char* p = info;
  int commas = 0;
  // Stops just behind the fifth comma, so later commas stay in the text:
  // "board-0,bus-0,scsiid-4,lun-0,type-17,ACME Tape 4000" leaves p at "ACME".
  while (*p != '\0' && commas < 5) {
    if (*p++ == ',') ++commas;
  }
  if (commas < 5) return 0xFFFF;
  std::size_t n = strnlen(p, text.size() - 1);
  std::memcpy(text.data(), p, n);
  text[n] = '\0';
  return 0;
}

bool ReadChangerGeometry(TesseraDeviceInfo* entry, const DeviceProfile& profile) {
  roster::ChangerQuery query{};
  query.Board = static_cast<std::uint8_t>(entry->Board);
  query.Bus = static_cast<std::uint8_t>(entry->Bus);
  query.ScsiId = static_cast<std::uint8_t>(entry->ScsiId);
  query.Lun = static_cast<std::uint8_t>(entry->Lun);
  std::memcpy(query.Description, entry->Description,
              strnlen(entry->Description, sizeof entry->Description - 1));
  const roster::ChangerListEntry* listed = roster::FindChangerByAddress(&query);

  entry->ChangerListCode = listed->ChangerListCode;
  entry->Type = profile.Type;
  if (listed->Flags == 0) {
    entry->NotInChangerList = 1;
    entry->MinDrives = 0;
    entry->MaxDrives = 0;
    entry->NumberOfSlots = 0;
    entry->DisplayStartingSlot = 0;
  } else {
    entry->NotInChangerList = 0;
    entry->MinDrives = listed->MinDrives;
    entry->MaxDrives = listed->MaxDrives;
    entry->NumberOfSlots = listed->NumberOfSlots;
    entry->DisplayStartingSlot = ReadsFromZero(*listed) ? 0 : 1;
  }

  std::uint8_t answer[kPageLength];
  if (!ReadElementAddressPage(*entry, answer)) return false;
  // The device's answer places the page; it must lie inside what was read.
  std::size_t page = 4 + std::size_t{answer[3]};
  if (page + kPageWordsUsed > sizeof answer) return false;
  entry->NumberOfSlots = BigEndian16(answer + page + 8);
  entry->MaxDrives = BigEndian16(answer + page + 16);
  // A model the list does not know is taken as the library describes
  // itself: its counts, and slots numbered from 1 as most libraries do.
  if (entry->NotInChangerList != 0) {
    entry->DisplayStartingSlot = 1;
    TraceLog(
        "*** LDN:%d is not in the changer list: slots counted from the library: %d, "
        "drives: %d",
        entry->DeviceNumber, entry->NumberOfSlots, entry->MaxDrives);
  }
  return true;
}

std::uint16_t ReadDeviceEntry(std::uint16_t d, TesseraDeviceInfo* record, bool* slots_answered) {
  if (slots_answered != nullptr) *slots_answered = false;
  DeviceProfile profile{};
  ReadSharedDeviceMode();
  profile.DeviceNumber = d;
  if (std::uint16_t status = ReadDeviceProfile(&profile); status != 0) return status;

  record->DeviceNumber = d;
  if (SharedDeviceMode()) {
    if (HasWorldWideId(profile) && IsClassifiedDeviceType(profile.Type)) {
      profile.Type = kTypeSharedOrUnknown;
    }
    if (IsClassifiedDeviceType(profile.Type) && BehindSharedAdapter(profile.Board)) {
      profile.Type = kTypeSharedOrUnknown;
    }
  }
  if (IsUnusedSectionProfile(profile)) {
    MakeUnusedEntry(d, record);
    TraceLog("LDN:%d This device number is unused", d);
    return 0;
  }
  if (profile.Type == kTypeSharedOrUnknown) {
    record->Type = kTypeSharedOrUnknown;
    TraceLog("LDN:%d This device is either shared device or the type is unknown", d);
    return 0;
  }

  record->Board = profile.Board;
  record->Bus = profile.Bus;
  record->ScsiId = profile.ScsiId;
  record->Lun = profile.Lun;
  record->Type = profile.Type;
  record->CleaningTapeSlot = profile.CleaningTapeSlot;
  record->DisabledDrives = profile.DisabledDrives;
  record->BarCodeInstall = profile.BarCodeInstall;
  record->SetBarCodeTapeToBlank = profile.SetBarCodeTapeToBlank;
  record->SetAutoCleaningTime = profile.SetAutoCleaningTime;
  ReadDeviceDescription(d, record->Description);
  record->NumberOfDrives = profile.NumberOfReservedDrives;
  std::memcpy(record->Drives, profile.ReservedDrives, sizeof record->Drives);

  if (record->Type == kTypeTapeLibrary) {
    const bool answered = ReadChangerGeometry(record, profile);
    if (slots_answered != nullptr) *slots_answered = answered;
  }

  if (IsClassifiedDeviceType(record->Type)) {
    std::uint8_t inquiry[kInquiryLength] = {};
    if (RawIdentify(record->Board, record->Bus, record->ScsiId, record->Lun, inquiry,
                    kInquiryLength) == 0) {
      std::memcpy(record->Description, inquiry + kInquiryIdentificationOffset,
                  kInquiryIdentificationLength);
    }
  }

  if (record->Type == kTypeTapeLibrary) {
    std::string_view description(record->Description,
                                 strnlen(record->Description, sizeof record->Description));
    if ((roster::FindChangerByName(description)->Flags & roster::kChangerFlagged) != 0) {
      record->Type = kTypeFlaggedTapeLibrary;
    }
  }
  return 0;
}

}  // namespace tessera
