// The virtual adapter's description: the capabilities block (the answer to
// IOCTL_SCSI_GET_CAPABILITIES), the adapter bus information with one
// standard inquiry entry per virtual library (the answer to
// IOCTL_SCSI_GET_INQUIRY_DATA, and the source of the SCSI device map), the
// bus information template, and the adapter table that gives each adapter a
// key, a UID and its number of logical units.
//
// Lifecycle: BuildAdapterDescription, CreateAdapter and CreateChanger run
// during start-up; afterwards the blocks are only read, by the request
// workers and the connect thread, without a lock.
//
// Process-wide: the adapter table (64 entries and the count of adapters
// created), the adapter bus information buffer (1 MiB, made once and kept for
// the life of the process, so a worker still answering after close never
// reads freed memory), its write position and the entry count of
// CreateChanger. They are guarded by one mutex, so the calls are safe from
// any thread, though start-up makes them from one.
//
// The host receives only the first kAdapterBusInfoSize (1024) bytes of the
// bus information: the header and 12 entries. An adapter with more logical
// units lists its first 12 changers only (the header counts 12 and the 12th
// entry is the last), so that no entry points at bytes the host does not
// receive; the further changers are still served at their addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/ntddscsi.h"
#include "platform/win32_types.h"
#include "port_client/remote_device_port_config.h"

namespace tessera::emulation {

inline constexpr std::size_t kAdapterBusInfoBufferSize = 1048576;
inline constexpr std::size_t kMaxAdapters = 64;
inline constexpr std::uint32_t kAdapterKeyBase = 0xCECE0000;
inline constexpr std::uint8_t kInitiatorBusId = 7;

inline constexpr std::size_t kInquiryDataSize = 68;
inline constexpr std::uint32_t kStandardInquiryLength = 36;
inline constexpr std::size_t kIdentificationLength = 28;  // vendor 8, product 16, revision 4

// One SCSI_INQUIRY_DATA entry as the adapter bus information holds it.
struct InquiryEntry {
  ScsiInquiryDataHeader Header;
  std::uint8_t InquiryData[kInquiryDataSize];
};
static_assert(sizeof(InquiryEntry) == 80);
static_assert(offsetof(InquiryEntry, InquiryData) == 12);

inline constexpr std::uint32_t kFirstInquiryDataOffset = sizeof(ScsiAdapterBusInfo1);
// The entries that fit whole into what the host receives.
inline constexpr std::size_t kMaxListedChangers =
    (kAdapterBusInfoSize - kFirstInquiryDataOffset) / sizeof(InquiryEntry);
static_assert(kMaxListedChangers == 12);

struct AdapterTableEntry {
  char Uid[32];                    // zero-terminated
  std::uint32_t AdapterKey;        // kAdapterKeyBase + index; 0 when free
  std::uint16_t DevicesOnAdapter;  // logical units (virtual libraries)
};
static_assert(offsetof(AdapterTableEntry, AdapterKey) == 32);
static_assert(offsetof(AdapterTableEntry, DevicesOnAdapter) == 36);
static_assert(sizeof(AdapterTableEntry) == 40);

// Clears the adapter table, makes (or, at a later start-up, clears) the
// adapter bus information buffer and resets the write position, and makes
// and fills the capabilities block and the template, which the caller owns
// (CHGEMU's state keeps them as `Capabilities` and `BusInfoTemplate` and
// frees them at close). On success returns 0 and sets *adapter_bus_info to
// the buffer (kAdapterBusInfoBufferSize bytes, valid for the life of the
// process). On failure returns 8 (no memory for the buffer) or 487 (no
// memory for a block, or a null argument); *adapter_bus_info is then null
// and the blocks hold what was made.
DWORD BuildAdapterDescription(std::unique_ptr<IoScsiCapabilities>* capabilities,
                              std::unique_ptr<ScsiAdapterBusInfo1>* bus_info_template,
                              std::uint8_t** adapter_bus_info);

// Starts the adapter bus information with the completed template (buses, and
// the logical units up to kMaxListedChangers) and enters a new adapter with
// `logical_units` in the table. Returns 0 and the key; 487 without the
// buffer or the template; 1225 when 64 adapters exist already. *key is 0 on
// failure, and a failed call changes nothing.
DWORD CreateAdapter(ScsiAdapterBusInfo1* bus_info_template, DWORD buses, DWORD logical_units,
                    DWORD* key);

// Appends one inquiry entry for a virtual library: TargetId = low byte of
// `target_id`, inquiry data for a medium changer whose bytes 8-35 are the
// first 28 bytes of `identification` (fewer when it is shorter; the rest stay
// spaces). Returns 0; 6 for a key of 0 or unknown; 487 without the buffer;
// 122 (ERROR_INSUFFICIENT_BUFFER) when the adapter's listing is full, in
// which case nothing is written.
DWORD CreateChanger(DWORD key, WORD target_id, std::span<const char> identification);

// The adapter table. Each returns 6 for a key of 0 or not found, 487 for a
// null buffer, 0 on success.
//
// Zeroes the 32 bytes at `uid`, then copies the entry's UID there.
DWORD GetAdapterUid(DWORD key, char* uid);
// Stores `uid` (at most 31 characters are kept) zero-filled to 32 bytes.
DWORD SetAdapterUid(DWORD key, const char* uid);
// Sets *count to 0, then to the entry's DevicesOnAdapter.
DWORD GetDevicesOnAdapter(DWORD key, WORD* count);
DWORD SetDevicesOnAdapter(DWORD key, WORD count);

}  // namespace tessera::emulation
