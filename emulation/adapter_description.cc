/*
 * Builds the bus information and inquiry entries of a virtual adapter in one process-wide buffer,
 * and keeps the table that ties adapter keys to their data. BuildAdapterDescription must come
 * first, as it makes the buffer; CreateAdapter then writes the header and hands out a key, and
 * CreateChanger appends one entry per call under that key. The write position and entry count are
 * shared by all adapters, so an adapter's changers must be created before the next CreateAdapter
 * starts the listing over. The getters and setters find their table entry by key under the same
 * lock.
 */
#include "emulation/adapter_description.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "config_store/trace_log.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace tessera::emulation {
namespace {

constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidAddress = 487;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorTooManyAdapters = 1225;

// The process-wide part of the description.
class DescriptionState {
 public:
  platform::CriticalSection mu;
  AdapterTableEntry table[kMaxAdapters] GUARDED_BY(mu) = {};
  // Also the index of the next free table slot: slots fill in order and are given back by the next
  // BuildAdapterDescription.
  DWORD adapters_created GUARDED_BY(mu) = 0;
  // Made once; its contents are read without the lock after start-up.
  std::uint8_t* bus_info GUARDED_BY(mu) = nullptr;
  // Offset in bus_info of the next entry: 12 after CreateAdapter, then 80 more for each changer.
  std::size_t write_position GUARDED_BY(mu) = 0;
  // Entries written since the last CreateAdapter.
  DWORD entries_written GUARDED_BY(mu) = 0;

  // Free slots hold an AdapterKey of 0, so a key of 0 is turned away before the search; otherwise
  // it would match the first free slot. The result points into the table and may be used only
  // while mu is held.
  AdapterTableEntry* Find(DWORD key) REQUIRES(mu) {
    if (key == 0) return nullptr;
    for (auto& entry : table) {
      if (entry.AdapterKey == key) return &entry;
    }
    return nullptr;
  }
};

DescriptionState& State() {
  static DescriptionState* state = new DescriptionState;  // outlives every worker
  return *state;
}

void FillCapabilities(IoScsiCapabilities* caps) {
  *caps = {};
  TraceLog("*** Setting adapter capabilities.");
  caps->Length = sizeof(IoScsiCapabilities);
  // 16,773,120 bytes, which is 4096 short of 16 MiB.
  caps->MaximumTransferLength = 0xFFF000;
  caps->MaximumPhysicalPages = 16;
  caps->SupportedAsynchronousEvents = 0;
  caps->AlignmentMask = 0;
  caps->TaggedQueuing = 1;
  caps->AdapterScansDown = 0;
  caps->AdapterUsesPio = 1;
  TraceLog("*** Maximum Transfer Length %d ", static_cast<int>(caps->MaximumTransferLength));
  TraceLog("*** Maximum Physical Pages %d ", static_cast<int>(caps->MaximumPhysicalPages));
  TraceLog("*** Supported Asynchronous Events %d ",
           static_cast<int>(caps->SupportedAsynchronousEvents));
  TraceLog("*** Tagged Queuing %d ", caps->TaggedQueuing);
  TraceLog("*** Adapter Scans Down %d ", caps->AdapterScansDown);
  TraceLog("*** Adapter Uses Pio %d ", caps->AdapterUsesPio);
}

// The bus and logical unit counts are starting values that CreateAdapter replaces. The initiator
// id and the first entry's offset (12, right behind the header) reach the buffer as set here.
void FillTemplate(ScsiAdapterBusInfo1* info) {
  *info = {};
  info->NumberOfBuses = 1;
  info->BusData[0].NumberOfLogicalUnits = 0;
  info->BusData[0].InitiatorBusId = kInitiatorBusId;
  info->BusData[0].InquiryDataOffset = kFirstInquiryDataOffset;
  TraceLog("*** Initial Number Of Buses %d ", info->NumberOfBuses);
  TraceLog("*** Initial Number Of Logical Units on bus %d = %d:", 0,
           info->BusData[0].NumberOfLogicalUnits);
  TraceLog("*** Initiator bus id for bus %d is %d", 0, info->BusData[0].InitiatorBusId);
  TraceLog("*** Inquiry Data Offset for bus %d is %d", 0,
           static_cast<int>(info->BusData[0].InquiryDataOffset));
}

}  // namespace

// The shared buffer is prepared under the lock, the two blocks after it, since they belong to the
// caller. Resetting the pointers frees the blocks of an earlier start-up, so nothing may still be
// using those when this runs again.
DWORD BuildAdapterDescription(std::unique_ptr<IoScsiCapabilities>* capabilities,
                              std::unique_ptr<ScsiAdapterBusInfo1>* bus_info_template,
                              std::uint8_t** adapter_bus_info) {
  // Cleared ahead of the argument check, so each failure return leaves it null.
  if (adapter_bus_info != nullptr) *adapter_bus_info = nullptr;
  if (capabilities == nullptr || bus_info_template == nullptr || adapter_bus_info == nullptr) {
    return kErrorInvalidAddress;
  }

  DescriptionState& state = State();
  std::uint8_t* bus_info;
  {
    platform::CriticalSectionLock lock(state.mu);
    // Keys from an earlier start-up are unknown from here on, until CreateAdapter hands out the
    // same numbers again.
    std::fill(std::begin(state.table), std::end(state.table), AdapterTableEntry{});
    state.adapters_created = 0;
    state.entries_written = 0;
    state.write_position = 0;
    if (state.bus_info == nullptr) {
      state.bus_info = new (std::nothrow) std::uint8_t[kAdapterBusInfoBufferSize];
      if (state.bus_info == nullptr) {
        TraceLog("*** Unable to allocate memory for Port Config adapter bus info %d",
                 static_cast<int>(kErrorNotEnoughMemory));
        return kErrorNotEnoughMemory;
      }
    }
    std::memset(state.bus_info, 0, kAdapterBusInfoBufferSize);
    // Copied while the lock is held, because the member is guarded and the result is set after the
    // lock is released.
    bus_info = state.bus_info;
  }

  capabilities->reset(new (std::nothrow) IoScsiCapabilities);
  if (!*capabilities) {
    TraceLog("*** Unable to allocate memory for scsi capabilities");
    return kErrorInvalidAddress;
  }
  FillCapabilities(capabilities->get());

  bus_info_template->reset(new (std::nothrow) ScsiAdapterBusInfo1);
  if (!*bus_info_template) {
    TraceLog("*** Unable to allocate memory for scsi bus info");
    return kErrorInvalidAddress;
  }
  FillTemplate(bus_info_template->get());

  *adapter_bus_info = bus_info;
  return 0;
}

DWORD CreateAdapter(ScsiAdapterBusInfo1* bus_info_template, DWORD buses, DWORD logical_units,
                    DWORD* key) {
  TraceLog("*** Creating adapter.");
  if (key != nullptr) *key = 0;
  DescriptionState& state = State();
  platform::CriticalSectionLock lock(state.mu);
  if (state.bus_info == nullptr || bus_info_template == nullptr || key == nullptr) {
    return kErrorInvalidAddress;
  }
  // Checked before anything is written, so a refused adapter leaves the
  // description of the existing one intact.
  if (state.adapters_created >= kMaxAdapters) return kErrorTooManyAdapters;

  // The new header overwrites the one at the start of the buffer, and entries are counted afresh
  // for this adapter.
  state.write_position = 0;
  state.entries_written = 0;
  // With 13 logical units the header counts 12, while the table entry below still gets 13.
  const DWORD listed = std::min<DWORD>(logical_units, kMaxListedChangers);
  bus_info_template->NumberOfBuses = static_cast<std::uint8_t>(buses);
  bus_info_template->BusData[0].NumberOfLogicalUnits = static_cast<std::uint8_t>(listed);
  TraceLog("*** Total number of Bus %d :", bus_info_template->NumberOfBuses);
  TraceLog("*** Total number Of Logical Units on bus %d is %d", 0,
           bus_info_template->BusData[0].NumberOfLogicalUnits);
  std::memcpy(state.bus_info, bus_info_template, sizeof(ScsiAdapterBusInfo1));
  state.write_position = sizeof(ScsiAdapterBusInfo1);

  // The key follows from the slot: the first adapter gets 0xCECE0000, the third 0xCECE0002.
  const DWORD new_key = kAdapterKeyBase + state.adapters_created;
  state.table[state.adapters_created] = {};
  state.table[state.adapters_created].AdapterKey = new_key;
  ++state.adapters_created;
  // This finds the entry by its key, so AdapterKey must be stored before the call. It also enters
  // state.mu a second time on this thread, which the mutex has to allow.
  SetDevicesOnAdapter(new_key, static_cast<WORD>(logical_units));
  *key = new_key;
  return 0;
}

DWORD CreateChanger(DWORD key, WORD target_id, std::span<const char> identification) {
  TraceLog("*** Creating changer.");
  if (key == 0) return kErrorInvalidHandle;
  DescriptionState& state = State();
  platform::CriticalSectionLock lock(state.mu);
  if (state.bus_info == nullptr) return kErrorInvalidAddress;
  const AdapterTableEntry* adapter = state.Find(key);
  if (adapter == nullptr) return kErrorInvalidHandle;

  // The limit comes from the table, the header's count from CreateAdapter. Changing
  // DevicesOnAdapter between CreateAdapter and the last CreateChanger could therefore make the
  // header disagree with the chain of entries.
  const DWORD listed = std::min<DWORD>(adapter->DevicesOnAdapter, kMaxListedChangers);
  // The twelfth entry starts at 12 + 11 * 80 = 892 and ends at 972; a thirteenth would end at
  // 1052, beyond the 1024 bytes the host receives.
  if (state.entries_written >= listed ||
      state.write_position + sizeof(InquiryEntry) > kAdapterBusInfoSize) {
    TraceLog("*** Adapter listing is full; changer at target id %d is not listed.", target_id);
    return kErrorInsufficientBuffer;
  }

  InquiryEntry entry;
  entry.Header.PathId = 0;
  entry.Header.TargetId = static_cast<std::uint8_t>(target_id & 0xFF);
  entry.Header.Lun = 0;
  entry.Header.DeviceClaimed = 0;
  entry.Header.InquiryDataLength = kStandardInquiryLength;
  TraceLog("*** Path id %d ", entry.Header.PathId);
  TraceLog("*** Target id %d ", entry.Header.TargetId);
  TraceLog("*** Lun %d", entry.Header.Lun);
  TraceLog("*** Claimed device %d", entry.Header.DeviceClaimed);
  TraceLog("*** Inquiry Data Length %d", static_cast<int>(entry.Header.InquiryDataLength));

  // Spaces go in first, so whatever is not set below keeps 0x20: bytes 5 to 7, the tail of a short
  // identification, and bytes 36 to 67.
  std::memset(entry.InquiryData, 0x20, sizeof(entry.InquiryData));
  entry.InquiryData[0] = 0x08;                        // peripheral qualifier 0, medium changer
  entry.InquiryData[1] = 0x80;                        // removable medium
  entry.InquiryData[2] = 0x02;                        // version
  entry.InquiryData[3] = 0x02;                        // response data format
  // The length counts the bytes after this one: 36 - 5 = 31.
  entry.InquiryData[4] = kStandardInquiryLength - 5;  // additional length
  std::memcpy(entry.InquiryData + 8, identification.data(),
              std::min(identification.size(), kIdentificationLength));

  // c counts this adapter's entries from 1; the entry numbered `listed` is
  // the last one.
  const DWORD c = state.entries_written + 1;
  // Offsets count from the start of the buffer. With 3 listed, the entries carry 92, 172 and 0,
  // and the 0 ends the host's walk.
  entry.Header.NextInquiryDataOffset =
      c == listed ? 0 : kFirstInquiryDataOffset + static_cast<DWORD>(sizeof(InquiryEntry)) * c;
  TraceLog("*** Next Inquiry Data Offset %d ",
           static_cast<int>(entry.Header.NextInquiryDataOffset));

  // The header fills the first 12 bytes of the entry and the inquiry data the next 68, which
  // together make the 80 bytes the position moves by.
  std::memcpy(state.bus_info + state.write_position, &entry.Header, sizeof(entry.Header));
  std::memcpy(state.bus_info + state.write_position + sizeof(entry.Header), entry.InquiryData,
              sizeof(entry.InquiryData));
  state.write_position += sizeof(InquiryEntry);
  state.entries_written = c;
  TraceLog("*** Copied inquiry data of length %d ", static_cast<int>(sizeof(entry.Header)));
  TraceLog("*** Copied inquiry string of length %d ", static_cast<int>(sizeof(entry.InquiryData)));
  return 0;
}

// The caller must give room for 32 bytes. The terminator comes along, as SetAdapterUid stores at
// most 31 characters.
DWORD GetAdapterUid(DWORD key, char* uid) {
  TraceLog("*** Search for UID");
  DescriptionState& state = State();
  platform::CriticalSectionLock lock(state.mu);
  const AdapterTableEntry* entry = state.Find(key);
  // The key is judged before the buffer, so an unknown key with a null buffer gives 6, not 487.
  if (entry == nullptr) return kErrorInvalidHandle;
  if (uid == nullptr) return kErrorInvalidAddress;
  std::memset(uid, 0, sizeof(entry->Uid));
  std::memcpy(uid, entry->Uid, sizeof(entry->Uid));
  TraceLog("*** Returning UID %s", entry->Uid);
  return 0;
}

DWORD SetAdapterUid(DWORD key, const char* uid) {
  TraceLog("*** Saving UID");
  DescriptionState& state = State();
  platform::CriticalSectionLock lock(state.mu);
  AdapterTableEntry* entry = state.Find(key);
  if (entry == nullptr) return kErrorInvalidHandle;
  if (uid == nullptr) return kErrorInvalidAddress;
  // Only the caller's characters are read, and the stored UID stays
  // terminated whatever length it had.
  std::memset(entry->Uid, 0, sizeof(entry->Uid));
  // Of a 40-character UID the first 31 are kept, and the last byte stays 0 from the memset.
  std::memcpy(entry->Uid, uid, strnlen(uid, sizeof(entry->Uid) - 1));
  TraceLog("*** Setting UID %s", entry->Uid);
  return 0;
}

DWORD GetDevicesOnAdapter(DWORD key, WORD* count) {
  TraceLog("*** Get the number of devices on adapter.");
  // Zeroed before the lookup, so an unknown key leaves 0 and not the caller's old value.
  if (count != nullptr) *count = 0;
  DescriptionState& state = State();
  platform::CriticalSectionLock lock(state.mu);
  const AdapterTableEntry* entry = state.Find(key);
  if (entry == nullptr) return kErrorInvalidHandle;
  if (count == nullptr) return kErrorInvalidAddress;
  TraceLog("*** Adapter %x found returning devices attached.", key);
  *count = entry->DevicesOnAdapter;
  return 0;
}

DWORD SetDevicesOnAdapter(DWORD key, WORD count) {
  TraceLog("*** Set the number of devices on adapter.");
  DescriptionState& state = State();
  platform::CriticalSectionLock lock(state.mu);
  AdapterTableEntry* entry = state.Find(key);
  if (entry == nullptr) return kErrorInvalidHandle;
  // Changes the table entry alone; the count in the bus information header stays as CreateAdapter
  // wrote it.
  entry->DevicesOnAdapter = count;
  return 0;
}

}  // namespace tessera::emulation
