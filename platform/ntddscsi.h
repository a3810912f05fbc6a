// The Windows SCSI pass-through interface in its 32-bit layouts: I/O control
// codes and the structures SCSI_PASS_THROUGH_DIRECT, IO_SCSI_CAPABILITIES,
// SCSI_ADAPTER_BUS_INFO (with SCSI_BUS_DATA) and SCSI_INQUIRY_DATA. These
// bytes cross processes (driver, workers, hosts), so every offset is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

inline constexpr std::uint32_t IOCTL_SCSI_GET_INQUIRY_DATA = 0x4100C;
inline constexpr std::uint32_t IOCTL_SCSI_GET_CAPABILITIES = 0x41010;
inline constexpr std::uint32_t IOCTL_SCSI_MINIPORT = 0x4D008;
inline constexpr std::uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;

inline constexpr std::uint8_t SCSI_IOCTL_DATA_OUT = 0;
inline constexpr std::uint8_t SCSI_IOCTL_DATA_IN = 1;
inline constexpr std::uint8_t SCSI_IOCTL_DATA_UNSPECIFIED = 2;

// SCSI_PASS_THROUGH_DIRECT as a 32-bit process lays it out. DataBuffer is a
// 32-bit field; on this platform it holds an offset from the block's start
// (see DriverBuffer), never an address.
struct ScsiPassThroughDirect32 {
  std::uint16_t Length;  // 44
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  std::uint8_t Reserved[3];
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;  // seconds
  std::uint32_t DataBuffer;
  std::uint32_t SenseInfoOffset;
  std::uint8_t Cdb[16];
};
static_assert(sizeof(ScsiPassThroughDirect32) == 44);
static_assert(offsetof(ScsiPassThroughDirect32, ScsiStatus) == 2);
static_assert(offsetof(ScsiPassThroughDirect32, PathId) == 3);
static_assert(offsetof(ScsiPassThroughDirect32, TargetId) == 4);
static_assert(offsetof(ScsiPassThroughDirect32, Lun) == 5);
static_assert(offsetof(ScsiPassThroughDirect32, CdbLength) == 6);
static_assert(offsetof(ScsiPassThroughDirect32, SenseInfoLength) == 7);
static_assert(offsetof(ScsiPassThroughDirect32, DataIn) == 8);
static_assert(offsetof(ScsiPassThroughDirect32, DataTransferLength) == 12);
static_assert(offsetof(ScsiPassThroughDirect32, TimeOutValue) == 16);
static_assert(offsetof(ScsiPassThroughDirect32, DataBuffer) == 20);
static_assert(offsetof(ScsiPassThroughDirect32, SenseInfoOffset) == 24);
static_assert(offsetof(ScsiPassThroughDirect32, Cdb) == 28);

struct IoScsiCapabilities {
  std::uint32_t Length;
  std::uint32_t MaximumTransferLength;
  std::uint32_t MaximumPhysicalPages;
  std::uint32_t SupportedAsynchronousEvents;
  std::uint32_t AlignmentMask;
  std::uint8_t TaggedQueuing;
  std::uint8_t AdapterScansDown;
  std::uint8_t AdapterUsesPio;
  std::uint8_t Reserved;
};
static_assert(sizeof(IoScsiCapabilities) == 24);
static_assert(offsetof(IoScsiCapabilities, MaximumTransferLength) == 4);
static_assert(offsetof(IoScsiCapabilities, MaximumPhysicalPages) == 8);
static_assert(offsetof(IoScsiCapabilities, SupportedAsynchronousEvents) == 12);
static_assert(offsetof(IoScsiCapabilities, AlignmentMask) == 16);
static_assert(offsetof(IoScsiCapabilities, TaggedQueuing) == 20);
static_assert(offsetof(IoScsiCapabilities, AdapterScansDown) == 21);
static_assert(offsetof(IoScsiCapabilities, AdapterUsesPio) == 22);

struct ScsiBusData {
  std::uint8_t NumberOfLogicalUnits;
  std::uint8_t InitiatorBusId;
  std::uint8_t Reserved[2];
  std::uint32_t InquiryDataOffset;  // from the start of the bus information
};
static_assert(sizeof(ScsiBusData) == 8);
static_assert(offsetof(ScsiBusData, InquiryDataOffset) == 4);

// SCSI_ADAPTER_BUS_INFO with one bus, the only form Tessera makes.
struct ScsiAdapterBusInfo1 {
  std::uint8_t NumberOfBuses;
  std::uint8_t Reserved[3];
  ScsiBusData BusData[1];
};
static_assert(sizeof(ScsiAdapterBusInfo1) == 12);
static_assert(offsetof(ScsiAdapterBusInfo1, BusData) == 4);

// SCSI_INQUIRY_DATA header; InquiryData follows at offset 12.
struct ScsiInquiryDataHeader {
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t DeviceClaimed;
  std::uint32_t InquiryDataLength;
  std::uint32_t NextInquiryDataOffset;  // from the start of the bus information, 0: last
};
static_assert(sizeof(ScsiInquiryDataHeader) == 12);
static_assert(offsetof(ScsiInquiryDataHeader, InquiryDataLength) == 4);
static_assert(offsetof(ScsiInquiryDataHeader, NextInquiryDataOffset) == 8);

}  // namespace tessera
