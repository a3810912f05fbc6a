#include "tools/tessera/device_listing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "config_store/unused_entry.h"
#include "tools/tessera/slot_numbering.h"

namespace tessera::cli {
namespace {

bool IsLibrary(const TesseraDeviceInfo& device) {
  return device.Type == kTypeTapeLibrary || device.Type == kTypeFlaggedTapeLibrary;
}

bool IsVirtual(const TesseraDeviceInfo& device) {
  return device.VirtualState == kVirtualStateVirtual;
}

bool HasCleaningSlot(const TesseraDeviceInfo& device) {
  return IsLibrary(device) && device.CleaningTapeSlot != kNoCleaningSlot;
}

std::vector<std::uint16_t> DriveList(const TesseraDeviceInfo& device) {
  // Caps the stored count at kMaxDrives, so a larger number in the record never makes the copy run
  // beyond that many entries.
  const std::size_t count = std::min<std::size_t>(device.NumberOfDrives, kMaxDrives);
  return {device.Drives, device.Drives + count};
}

std::string Joined(const std::vector<std::uint16_t>& numbers) {
  std::string text;
  for (const std::uint16_t n : numbers) {
    if (!text.empty()) text += ',';
    text += std::to_string(n);
  }
  return text;
}

std::string Address(const TesseraDeviceInfo& device) {
  if (IsUnusedEntry(device)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%u:%u:%u:%u", device.Board, device.Bus, device.ScsiId,
                device.Lun);
  return text;
}

// Physical slot numbers, first slot 1 (slot_numbering.h).
std::string Slots(const TesseraDeviceInfo& device) {
  if (!IsLibrary(device)) return "-";
  std::string text = std::to_string(device.NumberOfSlots);
  std::optional<std::uint32_t> cleaning = PhysicalCleaningSlot(device);
  if (IsVirtual(device)) {
    const PhysicalSlots slots = VirtualLibrarySlots(device);
    // A first slot of 0 means there is no range to show. With 10 slots, range 11 to 20 and
    // cleaning slot 21 the text is "10 [11-20] c21".
    if (slots.first != 0) {
      text += " [" + std::to_string(slots.first) + "-" + std::to_string(slots.last) + "]";
    }
    cleaning = slots.cleaning;
  }
  if (cleaning) text += " c" + std::to_string(*cleaning);
  return text;
}

// The cleaning slot as a physical slot number: a virtual library's is the
// shared one of its library.
std::optional<std::uint32_t> CleaningSlotShown(const TesseraDeviceInfo& device) {
  if (!HasCleaningSlot(device)) return std::nullopt;
  return IsVirtual(device) ? VirtualLibrarySlots(device).cleaning : PhysicalCleaningSlot(device);
}

void AppendJsonString(std::string_view text, std::string* out) {
  *out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      // Descriptions come from devices; bytes outside ASCII are shown as the
      // Latin-1 characters they most likely are.
      char escaped[8];
      // A byte needs at most two hex digits, so the escape is six characters and fits with its
      // terminator.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      *out += escaped;
    } else {
      *out += c;
    }
  }
  *out += '"';
}

// The value is inserted as it stands, so it must already be JSON; strings go through
// AppendJsonString first. The last character decides about the comma, so the opening brace must be
// in the output before the first field.
void AppendField(std::string_view name, const std::string& value, std::string* out) {
  if (out->back() != '{') *out += ',';
  AppendJsonString(name, out);
  *out += ':';
  *out += value;
}

std::string NumberOrNull(bool present, unsigned value) {
  return present ? std::to_string(value) : "null";
}

// The drives every library of `devices` lists.
std::vector<std::uint16_t> AllDrives(const std::vector<TesseraDeviceInfo>& devices) {
  std::vector<std::uint16_t> all;
  for (const TesseraDeviceInfo& device : devices) {
    if (!IsLibrary(device)) continue;
    const std::vector<std::uint16_t> drives = DriveList(device);
    all.insert(all.end(), drives.begin(), drives.end());
  }
  return all;
}

// The kind the table and the JSON both show: a device some library lists
// among its drives is a tape drive, whatever its type number.
std::string_view KindAmong(const std::vector<std::uint16_t>& all_drives,
                           const TesseraDeviceInfo& device) {
  const std::string_view kind = DeviceKind(device);
  if (kind == "other" &&
      std::find(all_drives.begin(), all_drives.end(), device.DeviceNumber) != all_drives.end()) {
    return "tape-drive";
  }
  return kind;
}

}  // namespace

std::string_view DeviceKind(const TesseraDeviceInfo& device) {
  if (IsUnusedEntry(device)) return "unused";
  switch (device.Type) {
    case kTypeTapeLibrary:
      return "library";
    case kTypeFlaggedTapeLibrary:
      return "flagged-library";
    case kTypeSharedOrUnknown:
      return "shared";
    case kTypeTapeDrive:
      return "tape-drive";
    default:
      return "other";
  }
}

std::string_view DeviceState(const TesseraDeviceInfo& device) {
  if (IsUnusedEntry(device)) return "unused";
  switch (device.VirtualState) {
    case kVirtualStateVirtual:
      return "virtual";
    case kVirtualStateVirtualized:
      return "virtualized";
    case kVirtualStateDeleting:
      return "deleting";
    default:
      return "ordinary";
  }
}

std::string Description(const TesseraDeviceInfo& device) {
  const char* text = device.Description;
  // The length is bounded by the array, so a description that fills it without a terminating zero
  // is still read correctly.
  return std::string(text, strnlen(text, sizeof device.Description));
}

std::string FormatDeviceTable(const std::vector<TesseraDeviceInfo>& devices,
                              const VolumeTagRuleMap& rules) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-6s  %-15s  %-11s  %-11s  %-14s  %-16s  %s\n", "DEVICE",
                "KIND", "STATE", "ADDRESS", "DRIVES", "SLOTS", "DESCRIPTION");
  out += line;
  const std::vector<std::uint16_t> all_drives = AllDrives(devices);
  for (const TesseraDeviceInfo& device : devices) {
    const std::vector<std::uint16_t> drives = DriveList(device);
    std::string kind(KindAmong(all_drives, device));
    if (kind == "other") kind += " (type " + std::to_string(device.Type) + ")";
    std::snprintf(line, sizeof line, "%6u  %-15s  %-11s  %-11s  %-14s  %-16s  ",
                  device.DeviceNumber, kind.c_str(), std::string(DeviceState(device)).c_str(),
                  Address(device).c_str(), drives.empty() ? "-" : Joined(drives).c_str(),
                  Slots(device).c_str());
    out += line;
    for (const char c : Description(device)) {
      out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
    if (const auto rule = rules.find(device.DeviceNumber);
        rule != rules.end() && IsVirtual(device)) {
      out += " [tags " + rule->second + "]";
    }
    out += '\n';
  }
  return out;
}

std::string FormatDeviceJson(const std::vector<TesseraDeviceInfo>& devices,
                             const VolumeTagRuleMap& rules) {
  std::string out = "{\"devices\":[";
  const std::vector<std::uint16_t> all_drives = AllDrives(devices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const TesseraDeviceInfo& device = devices[i];
    if (i != 0) out += ',';
    out += '{';
    AppendField("number", std::to_string(device.DeviceNumber), &out);
    AppendField("type", std::to_string(device.Type), &out);
    std::string text;
    AppendJsonString(KindAmong(all_drives, device), &text);
    AppendField("kind", text, &out);
    text.clear();
    AppendJsonString(DeviceState(device), &text);
    AppendField("state", text, &out);
    // An unused number has no address.
    const bool addressed = !IsUnusedEntry(device);
    AppendField("board", NumberOrNull(addressed, device.Board), &out);
    AppendField("bus", NumberOrNull(addressed, device.Bus), &out);
    AppendField("scsi_id", NumberOrNull(addressed, device.ScsiId), &out);
    AppendField("lun", NumberOrNull(addressed, device.Lun), &out);
    AppendField("drives", "[" + Joined(DriveList(device)) + "]", &out);
    AppendField("slots", std::to_string(device.NumberOfSlots), &out);
    const std::optional<std::uint32_t> cleaning = CleaningSlotShown(device);
    AppendField("cleaning_slot", NumberOrNull(cleaning.has_value(), cleaning.value_or(0)), &out);
    AppendField("parent", NumberOrNull(IsVirtual(device), device.ParentDeviceNumber), &out);
    const PhysicalSlots own = VirtualLibrarySlots(device);
    const bool has_own = IsVirtual(device) && own.first != 0;
    AppendField("first_slot", NumberOrNull(has_own, own.first), &out);
    AppendField("last_slot", NumberOrNull(has_own, own.last), &out);
    text.clear();
    AppendJsonString(Description(device), &text);
    AppendField("description", text, &out);
    // Only a virtual library with a rule has the field, so that objects of
    // every other device read as before.
    if (const auto rule = rules.find(device.DeviceNumber);
        rule != rules.end() && IsVirtual(device)) {
      text.clear();
      AppendJsonString(rule->second, &text);
      AppendField("volume_tags", text, &out);
    }
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace tessera::cli
