#include "config_store/virtual_library_check.h"

#include <algorithm>

#include "config_store/trace_log.h"

namespace tessera {
namespace {

std::string Number(unsigned n) { return std::to_string(n); }

std::string Address(const TesseraDeviceInfo& r) {
  return Number(r.Board) + ":" + Number(r.Bus) + ":" + Number(r.ScsiId) + ":" + Number(r.Lun);
}

void Keep(std::uint16_t n, const TesseraDeviceInfo& record, const std::string& problem,
          DeviceTable* table) {
  std::string text = "DEVICE" + Number(record.DeviceNumber) + " (a virtual library of Library" +
                     Number(n) + ") cannot be served: " + problem;
  TraceLog("*** %s", text.c_str());
  table->Unservable.push_back({record.DeviceNumber, n, std::move(text)});
}

bool LaidOver(const TesseraDeviceInfo& record, const DeviceTable& table) {
  if (record.DeviceNumber >= std::min<std::uint32_t>(table.NumberOfDevices, kDeviceTableCapacity)) {
    return false;
  }
  const TesseraDeviceInfo& e = table.Devices[record.DeviceNumber];
  return e.VirtualState == kVirtualStateVirtual && e.Board == record.Board &&
         e.Bus == record.Bus && e.ScsiId == record.ScsiId && e.Lun == record.Lun;
}

}  // namespace

std::optional<std::string> VirtualLibraryRecordProblem(const TesseraDeviceInfo& r,
                                                       const DeviceTable& table) {
  const std::uint32_t sections = std::min<std::uint32_t>(table.NumberOfDevices, kDeviceTableCapacity);
  if (r.VirtualState != kVirtualStateVirtual || r.Type != kTypeTapeLibrary) {
    return "its record is no virtual library's (state " + Number(r.VirtualState) + ", type " +
           Number(r.Type) + "; a short or damaged value)";
  }
  if (r.DeviceNumber >= sections) {
    return "its record names DEVICE" + Number(r.DeviceNumber) + ", but the tape engine has " +
           Number(sections) + " device sections";
  }
  if (r.NumberOfDrives == 0 || r.NumberOfDrives > kMaxDrives) {
    return "its record holds " + Number(r.NumberOfDrives) +
           " drives; a virtual library has 1 to " + Number(kMaxDrives);
  }
  for (std::uint16_t k = 0; k < r.NumberOfDrives; ++k) {
    if (r.Drives[k] >= sections) {
      return "its drive DEVICE" + Number(r.Drives[k]) + " is beyond the " + Number(sections) +
             " device sections";
    }
  }
  if (r.NumberOfSlots == 0 || r.EndingSlotNo < r.StartingSlotNo ||
      r.EndingSlotNo - r.StartingSlotNo + 1u != r.NumberOfSlots) {
    return "its record holds " + Number(r.NumberOfSlots) + " slots, from slot " +
           Number(r.StartingSlotNo) + " to " + Number(r.EndingSlotNo);
  }
  if (r.ParentDeviceNumber >= sections) {
    return "its library DEVICE" + Number(r.ParentDeviceNumber) + " is beyond the " +
           Number(sections) + " device sections";
  }
  return std::nullopt;
}

std::size_t SetAsideUnservable(std::uint16_t n, std::span<TesseraDeviceInfo> records,
                               DeviceTable* table) {
  std::size_t kept = 0;
  for (const TesseraDeviceInfo& record : records) {
    if (const std::optional<std::string> problem = VirtualLibraryRecordProblem(record, *table)) {
      Keep(n, record, *problem, table);
    } else {
      records[kept++] = record;
    }
  }
  return kept;
}

void CheckLaidOverRecords(std::span<const TesseraDeviceInfo> records,
                          std::span<const std::uint16_t> libraries, DeviceTable* table) {
  const std::uint32_t sections = std::min<std::uint32_t>(table->NumberOfDevices, kDeviceTableCapacity);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TesseraDeviceInfo& record = records[i];
    if (!LaidOver(record, *table)) {
      Keep(libraries[i], record,
           "its section DEVICE" + Number(record.DeviceNumber) + " does not hold its address " +
               Address(record) + " (the section's \"Info\" was changed or is empty)",
           table);
      continue;
    }
    // A library whose own record is gone is still the library (check reports
    // it as only partly split); a parent that is no library at all cannot be.
    TesseraDeviceInfo& entry = table->Devices[record.DeviceNumber];
    const std::uint16_t parent = entry.ParentDeviceNumber;
    const std::uint16_t type = parent < sections ? table->Devices[parent].Type : 0;
    if (type != kTypeTapeLibrary && type != kTypeFlaggedTapeLibrary) {
      Keep(libraries[i], record,
           "its library DEVICE" + Number(parent) + " is no tape library (type " + Number(type) +
               ")",
           table);
      entry.VirtualState = kVirtualStateOrdinary;
    }
  }
}

std::uint32_t CopyUnservableText(const DeviceTable& table, std::uint32_t index, char* text,
                                 std::uint32_t size) {
  if (text == nullptr || size == 0) return 87;  // ERROR_INVALID_PARAMETER
  if (index >= table.Unservable.size()) return 259;  // ERROR_NO_MORE_ITEMS
  const std::string& problem = table.Unservable[index].Problem;
  const std::size_t n = std::min<std::size_t>(problem.size(), size - 1);
  std::copy_n(problem.data(), n, text);
  text[n] = '\0';
  return 0;
}

}  // namespace tessera
