// TesseraDeviceInfo: the 312-byte record of one device, and DeviceTable, the
// table of them that CHGEMU and PARTCFG each keep.
//
// The record is a storage format: it is written whole to the registry as a
// binary value, so every offset below is binding. The bytes of the run-time
// fields (Lock, Mutex, CleaningSemaphore) stay zero; the objects themselves
// live beside the table (see the emulation's state), never inside it.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessera {

inline constexpr std::uint16_t kTypeTapeLibrary = 17;
inline constexpr std::uint16_t kTypeFlaggedTapeLibrary = 18;
inline constexpr std::uint16_t kTypeSharedOrUnknown = 0x8000;

inline constexpr std::uint16_t kVirtualStateOrdinary = 0;
inline constexpr std::uint16_t kVirtualStateVirtual = 1;      // "VIRTUAL"
inline constexpr std::uint16_t kVirtualStateVirtualized = 2;  // "VIRTUALIZED"
inline constexpr std::uint16_t kVirtualStateDeleting = 3;

inline constexpr std::uint16_t kParentOfSplitLibrary = 0xFFFE;
inline constexpr std::uint16_t kNoCleaningSlot = 0xFFFF;

inline constexpr std::size_t kMaxDrives = 32;
inline constexpr std::size_t kDeviceTableCapacity = 1024;

#pragma pack(push, 1)
struct TesseraDeviceInfo {
  std::uint16_t DeviceNumber;
  std::uint16_t Board;
  std::uint16_t Bus;
  std::uint16_t ScsiId;
  std::uint16_t Lun;
  std::uint16_t Type;
  std::uint16_t CleaningTapeSlot;
  char Description[40];
  std::uint16_t NumberOfDrives;
  std::uint16_t Drives[kMaxDrives];
  std::uint32_t DisabledDrives;
  std::uint16_t MinDrives;
  std::uint16_t MaxDrives;
  std::uint16_t NumberOfSlots;
  std::uint16_t Reserved130;
  std::uint16_t DisplayStartingSlot;
  std::uint16_t Reserved134;
  std::uint32_t NotInChangerList;
  std::uint16_t BarCodeInstall;
  std::uint16_t SetBarCodeTapeToBlank;
  std::uint16_t SetAutoCleaningTime;
  std::uint8_t Reserved146[6];
  std::uint16_t ChangerListCode;
  char AdapterUid[32];
  char SerialNumber[32];
  std::uint16_t VirtualState;
  std::uint16_t ParentDeviceNumber;
  std::uint16_t CleanMode;
  std::uint16_t CleanModeSlot;
  std::uint16_t StartingSlotNo;
  std::uint16_t EndingSlotNo;
  std::uint16_t Reserved230;
  std::uint8_t Lock[24];            // run time; zero in the record
  std::uint32_t Mutex;              // run time; zero in the record
  std::uint32_t CleaningSemaphore;  // run time; zero in the record
  std::uint16_t MapPickers;
  std::uint16_t MapPea;
  std::uint16_t MapSlots;
  std::uint16_t MapStartingSea;
  std::uint16_t MapEndingSea;
  std::uint16_t MapIeElements;
  std::uint16_t MapIea;
  std::uint16_t MapDrives;
  std::uint16_t MapDea;
  std::uint8_t Reserved282[30];
};
#pragma pack(pop)

static_assert(sizeof(TesseraDeviceInfo) == 312);
static_assert(offsetof(TesseraDeviceInfo, DeviceNumber) == 0);
static_assert(offsetof(TesseraDeviceInfo, Board) == 2);
static_assert(offsetof(TesseraDeviceInfo, Bus) == 4);
static_assert(offsetof(TesseraDeviceInfo, ScsiId) == 6);
static_assert(offsetof(TesseraDeviceInfo, Lun) == 8);
static_assert(offsetof(TesseraDeviceInfo, Type) == 10);
static_assert(offsetof(TesseraDeviceInfo, CleaningTapeSlot) == 12);
static_assert(offsetof(TesseraDeviceInfo, Description) == 14);
static_assert(offsetof(TesseraDeviceInfo, NumberOfDrives) == 54);
static_assert(offsetof(TesseraDeviceInfo, Drives) == 56);
static_assert(offsetof(TesseraDeviceInfo, DisabledDrives) == 120);
static_assert(offsetof(TesseraDeviceInfo, MinDrives) == 124);
static_assert(offsetof(TesseraDeviceInfo, MaxDrives) == 126);
static_assert(offsetof(TesseraDeviceInfo, NumberOfSlots) == 128);
static_assert(offsetof(TesseraDeviceInfo, DisplayStartingSlot) == 132);
static_assert(offsetof(TesseraDeviceInfo, NotInChangerList) == 136);
static_assert(offsetof(TesseraDeviceInfo, BarCodeInstall) == 140);
static_assert(offsetof(TesseraDeviceInfo, SetBarCodeTapeToBlank) == 142);
static_assert(offsetof(TesseraDeviceInfo, SetAutoCleaningTime) == 144);
static_assert(offsetof(TesseraDeviceInfo, ChangerListCode) == 152);
static_assert(offsetof(TesseraDeviceInfo, AdapterUid) == 154);
static_assert(offsetof(TesseraDeviceInfo, SerialNumber) == 186);
static_assert(offsetof(TesseraDeviceInfo, VirtualState) == 218);
static_assert(offsetof(TesseraDeviceInfo, ParentDeviceNumber) == 220);
static_assert(offsetof(TesseraDeviceInfo, CleanMode) == 222);
static_assert(offsetof(TesseraDeviceInfo, CleanModeSlot) == 224);
static_assert(offsetof(TesseraDeviceInfo, StartingSlotNo) == 226);
static_assert(offsetof(TesseraDeviceInfo, EndingSlotNo) == 228);
static_assert(offsetof(TesseraDeviceInfo, Lock) == 232);
static_assert(offsetof(TesseraDeviceInfo, Mutex) == 256);
static_assert(offsetof(TesseraDeviceInfo, CleaningSemaphore) == 260);
static_assert(offsetof(TesseraDeviceInfo, MapPickers) == 264);
static_assert(offsetof(TesseraDeviceInfo, MapPea) == 266);
static_assert(offsetof(TesseraDeviceInfo, MapSlots) == 268);
static_assert(offsetof(TesseraDeviceInfo, MapStartingSea) == 270);
static_assert(offsetof(TesseraDeviceInfo, MapEndingSea) == 272);
static_assert(offsetof(TesseraDeviceInfo, MapIeElements) == 274);
static_assert(offsetof(TesseraDeviceInfo, MapIea) == 276);
static_assert(offsetof(TesseraDeviceInfo, MapDrives) == 278);
static_assert(offsetof(TesseraDeviceInfo, MapDea) == 280);
static_assert(offsetof(TesseraDeviceInfo, Reserved282) == 282);
static_assert(offsetof(TesseraDeviceInfo, Reserved130) == 130);
static_assert(offsetof(TesseraDeviceInfo, Reserved134) == 134);
static_assert(offsetof(TesseraDeviceInfo, Reserved146) == 146);
static_assert(offsetof(TesseraDeviceInfo, Reserved230) == 230);
static_assert(sizeof(TesseraDeviceInfo::Description) == 40);
static_assert(sizeof(TesseraDeviceInfo::Drives) == 64);
static_assert(sizeof(TesseraDeviceInfo::AdapterUid) == 32);
static_assert(sizeof(TesseraDeviceInfo::SerialNumber) == 32);
static_assert(sizeof(TesseraDeviceInfo::Lock) == 24);
static_assert(sizeof(TesseraDeviceInfo::Reserved146) == 6);
static_assert(sizeof(TesseraDeviceInfo::Reserved282) == 30);
static_assert(sizeof(TesseraDeviceInfo) * kDeviceTableCapacity == 319488);

// A stored virtual library record that cannot be served: its device number
// (as the record gives it), its library key and why, in words.
struct UnservableVirtualLibrary {
  std::uint16_t DeviceNumber = 0;
  std::uint16_t Library = 0;
  std::string Problem;
};

// A device table with its counts. Devices, once made, has room for
// kDeviceTableCapacity zero-filled records; entry i stands for "DEVICE%d"
// with d = i. Owned by the library that holds the table.
struct DeviceTable {
  std::unique_ptr<TesseraDeviceInfo[]> Devices;
  std::uint32_t NumberOfVirtualDevices = 0;
  std::uint32_t NumberOfDevices = 0;
  std::uint8_t ParentInfoApplied = 0;
  // The configuration generation the load read (configuration_generation.h);
  // GenerationKnown is false for a table not made by a load.
  std::uint32_t Generation = 0;
  bool GenerationKnown = false;
  // Bit d: the slot count discovery gave DEVICE<d> is the library's own
  // answer (its element address assignment page), not only the changer
  // list's. Set by the load; run time only, never part of a record.
  std::bitset<kDeviceTableCapacity> SlotCountAnswered;
  // Records the load did not lay over their sections (virtual_library_check.h).
  std::vector<UnservableVirtualLibrary> Unservable;
  // The volume-tag rules of virtual libraries, by device number
  // (volume_tag_rules.h); a virtual library not listed has none. Stored
  // beside the records, never part of one.
  std::map<std::uint16_t, std::string> VolumeTagRules;
};

// Makes a virtual library's serial number from its parent's, in place:
// "0", then the character 0x30 + n (low 8 bits), then the old bytes 0-29.
// `serial` points to the 32 bytes of a SerialNumber field (not necessarily
// terminated). Returns 0, or 12 when `serial` is null. Traces the new bytes
// 0-9 and 16-25. Keeps no state; safe on any thread.
std::uint32_t MakeVirtualSerialNumber(std::uint32_t n, char* serial);

}  // namespace tessera
