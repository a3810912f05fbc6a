// DriverBuffer: the 131,072-byte request record that the port driver hands a
// worker, the worker hands the request entry, and the entry fills with the
// answer. Its layout is shared with the driver daemon and is binding.
//
// For IOCTL_SCSI_PASS_THROUGH_DIRECT, IoBuffer starts with the 44-byte
// pass-through block. The driver places the sense area and the command's
// data inside the record after the block; SenseInfoOffset and DataBuffer
// hold their offsets from the start of the block (DataBuffer cannot hold a
// 64-bit address). Whoever reads them checks that offset and length lie
// inside the record before touching the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ntddscsi.h"

namespace tessera {

inline constexpr std::size_t kDriverBufferSize = 131072;
inline constexpr std::size_t kDriverBufferHeaderSize = 52;
inline constexpr std::size_t kIoBufferSize = kDriverBufferSize - kDriverBufferHeaderSize;

struct DriverBuffer {
  std::uint32_t IoControlCode;
  std::uint32_t Status;
  std::uint32_t Reserved;  // the request's deadline: platform/request_deadline.h
  std::uint32_t InBufferLength;
  std::uint32_t ReturnedLength;
  char AdapterUid[32];
  std::uint8_t IoBuffer[kIoBufferSize];
};
static_assert(sizeof(DriverBuffer) == kDriverBufferSize);
static_assert(offsetof(DriverBuffer, IoControlCode) == 0);
static_assert(offsetof(DriverBuffer, Status) == 4);
static_assert(offsetof(DriverBuffer, InBufferLength) == 12);
static_assert(offsetof(DriverBuffer, ReturnedLength) == 16);
static_assert(offsetof(DriverBuffer, AdapterUid) == 20);
static_assert(offsetof(DriverBuffer, IoBuffer) == kDriverBufferHeaderSize);

// Where the driver daemon lays out a pass-through request inside IoBuffer:
// the block at 0, the sense area right after it, the data after that.
inline constexpr std::uint32_t kDriverSenseOffset = sizeof(ScsiPassThroughDirect32);
inline constexpr std::uint32_t kDriverSenseCapacity = 256;
inline constexpr std::uint32_t kDriverDataOffset = kDriverSenseOffset + kDriverSenseCapacity;
inline constexpr std::uint32_t kDriverDataCapacity =
    static_cast<std::uint32_t>(kIoBufferSize) - kDriverDataOffset;

}  // namespace tessera
