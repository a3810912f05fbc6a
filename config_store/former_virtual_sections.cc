/*
 * Collects the device sections that stored virtual library records point to, and later gives back
 * those the device table no longer uses. StoredVirtualSections reads the registry as it stands at
 * the call, so its list has to be taken before those records are rewritten.
 * ReleaseFormerVirtualSections takes that list, checks each entry against the table and the
 * section's present address, and deletes the section or turns it into a placeholder. Unused
 * sections at the end are dropped last, once the placeholders are in place.
 */
#include "config_store/former_virtual_sections.h"

#include <algorithm>
#include <memory>
#include <string>

#include "config_store/delete_registry_tree.h"
#include "config_store/device_profile.h"
#include "config_store/library_count.h"
#include "config_store/library_keys.h"
#include "config_store/registry_names.h"
#include "config_store/trace_log.h"
#include "config_store/virtual_library_records.h"
#include "outside/mediakit/mediakit.h"
#include "platform/registry.h"

namespace tessera {

DWORD StoredVirtualSections(std::vector<StoredVirtualSection>* sections) {
  sections->clear();
  std::uint16_t libraries = 0;
  if (DWORD error = CountLibrariesChecked(&libraries); error != ERROR_SUCCESS) return error;
  for (std::uint16_t n = 0; n < libraries; ++n) {
    std::uint16_t count = 0;
    // An unreadable count skips this library only, whereas a failed library count above ends the
    // call with an empty list.
    if (ReadVirtualLibraryCount(n, &count) != ERROR_SUCCESS || count == 0) continue;
    std::vector<TesseraDeviceInfo> records(count);
    std::uint16_t read = 0;
    ReadVirtualLibraries(n, records, &read);
    for (std::uint16_t k = 0; k < read && k < count; ++k) {
      const TesseraDeviceInfo& r = records[k];
      sections->push_back({r.DeviceNumber, r.Board, r.Bus, r.ScsiId, r.Lun});
    }
  }
  return ERROR_SUCCESS;
}

bool TableHoldsVirtualLibrary(const DeviceTable& table, std::uint16_t d) {
  // The number comes from the registry, so it is held to both the table's count and its capacity
  // before it indexes Devices.
  if (table.Devices == nullptr || d >= table.NumberOfDevices || d >= kDeviceTableCapacity) {
    return false;
  }
  const TesseraDeviceInfo& entry = table.Devices[d];
  return entry.Type == kTypeTapeLibrary && entry.VirtualState == kVirtualStateVirtual;
}

namespace {

// Whether section d still holds the virtual library it was written for (or
// nothing readable): the tape engine may have given the number to another
// device since.
bool SectionStillItsOwn(const StoredVirtualSection& stored) {
  DeviceProfile profile{};
  profile.DeviceNumber = stored.DeviceNumber;
  // Malformed "Info" goes on to the comparison, where fields that were not read count as 0.
  if (ReadDeviceProfile(&profile) == kSectionNoInfo) return true;
  return profile.Board == stored.Board && profile.Bus == stored.Bus &&
         profile.ScsiId == stored.ScsiId && profile.Lun == stored.Lun;
}

bool IsUnusedSection(std::uint16_t d) {
  DeviceProfile profile{};
  profile.DeviceNumber = d;
  // A section without a complete "Info" does not count as unused, so it stops the trailing
  // deletion.
  return ReadDeviceProfile(&profile) == 0 && IsUnusedSectionProfile(profile);
}

// The table drops unused entries at its end; their sections go with them, from
// the last section down while each is unused (a device added above them since
// the load keeps them, and its number).
DWORD DropTrailingUnusedSections(const reg::RegKey& engine, const DeviceTable& table) {
  std::uint16_t sections = 0;
  CountDevices(&sections);
  // d is one above the section examined: with 6 sections and 4 table devices, DEVICE5 is tried,
  // then DEVICE4. If DEVICE5 is in use, DEVICE4 stays too, as a gap would hide DEVICE5 from
  // CountDevices.
  for (std::uint32_t d = sections; d > table.NumberOfDevices && IsUnusedSection(d - 1); --d) {
    const std::string name = DeviceSectionName(static_cast<std::uint16_t>(d - 1));
    TraceLog("*** Deleting the unused %s key", name.c_str());
    if (DWORD error = DeleteRegistryTree(engine, name);
        error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
      return error;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReleaseFormerVirtualSections(const DeviceTable& table,
                                   const std::vector<StoredVirtualSection>& former) {
  reg::RegKey engine;
  if (DWORD error = OpenTapeEngineKey(&engine); error != ERROR_SUCCESS) return error;
  DWORD status = ERROR_SUCCESS;
  for (const StoredVirtualSection& stored : former) {
    const std::uint16_t d = stored.DeviceNumber;
    if (TableHoldsVirtualLibrary(table, d)) continue;
    const std::string name = DeviceSectionName(d);
    if (!SectionStillItsOwn(stored)) {
      TraceLog("*** %s now holds another device; it is left alone.", name.c_str());
      continue;
    }
    TraceLog("*** Deleting %s key", name.c_str());
    DWORD error = DeleteRegistryTree(engine, name);
    if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
    // With 5 table devices, a former DEVICE3 is written again as a placeholder, while a former
    // DEVICE6 stays deleted.
    if (error == ERROR_SUCCESS && d < table.NumberOfDevices) {
      // A device above it keeps its number: the section stays, unused.
      TraceLog("*** %s is left as an unused section.", name.c_str());
      error = mediakit::WriteProfileText(name.c_str(), "Info", kUnusedSectionInfo) == 0
                  ? ERROR_SUCCESS
                  : ERROR_CANTWRITE;
    }
    // The first error is kept and the remaining sections are still handled, but the trailing
    // deletion is then skipped.
    if (status == ERROR_SUCCESS) status = error;
  }
  if (status == ERROR_SUCCESS) status = DropTrailingUnusedSections(engine, table);
  CloseTapeEngineKey(&engine);
  return status;
}

}  // namespace tessera
