// The exported operations: each builds its CDB and hands it to the device of
// its ABSL. No exception leaves this file.
#include "raw_scsi/cdbxfer.h"

#include <algorithm>
#include <cstring>

#include "raw_scsi/device.h"
#include "raw_scsi/transport.h"

namespace tessera::cdbxfer {
namespace {

using scsi_wire::Direction;

constexpr std::uint32_t kShortTimeout = 60;
constexpr std::uint32_t kElementStatusTimeout = 600;
constexpr std::uint32_t kMoveTimeout = 1800;
constexpr std::uint32_t kInitializeTimeout = 3600;

// Runs `body`, turning any exception into an undelivered command.
template <typename F>
std::uint32_t Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return kNotDelivered;
  }
}

// Data-in length for an allocation length field that holds at most `field_max`.
std::uint32_t AllocationLength(std::uint32_t length, std::uint32_t field_max) {
  return std::min({length, field_max, scsi_wire::kMaxTransferBytes});
}

// The page control bits of CDB byte 2: callers pass them either as the bits
// (0x00, 0x40, 0x80, 0xC0) or as the value 0-3.
std::uint8_t PageControlBits(std::uint32_t pc) {
  return static_cast<std::uint8_t>(pc <= 3 ? pc << 6 : pc & 0xC0);
}

class Call {
 public:
  Call(std::uint32_t board, std::uint32_t bus, std::uint32_t id, std::uint32_t lun)
      : device_(DeviceFor(Absl{board, bus, id, lun})) {}

  std::uint32_t Refuse() { return device_.Refuse(scsi::kSenseInvalidFieldInCdb); }

  std::uint32_t NoData(std::span<const std::uint8_t> cdb, std::uint32_t timeout) {
    Command c;
    c.cdb = cdb;
    c.timeout_seconds = timeout;
    return device_.Execute(c).result;
  }

  std::uint32_t In(std::span<const std::uint8_t> cdb, std::uint8_t* data, std::uint32_t length,
                   std::uint32_t timeout, std::uint32_t* transferred = nullptr) {
    if (data == nullptr && length > 0) return Refuse();
    Command c;
    c.cdb = cdb;
    c.direction = Direction::kIn;
    c.data_in = std::span<std::uint8_t>(data, length);
    c.timeout_seconds = timeout;
    Outcome o = device_.Execute(c);
    if (transferred != nullptr) *transferred = o.transferred;
    return o.result;
  }

  std::uint32_t Out(std::span<const std::uint8_t> cdb, const std::uint8_t* data,
                    std::uint32_t length, std::uint32_t timeout) {
    if (data == nullptr && length > 0) return Refuse();
    Command c;
    c.cdb = cdb;
    c.direction = Direction::kOut;
    c.data_out = std::span<const std::uint8_t>(data, length);
    c.timeout_seconds = timeout;
    return device_.Execute(c).result;
  }

  Device& device() { return device_; }

 private:
  Device& device_;
};

// INQUIRY with the 16-bit allocation length of bytes 3-4.
std::uint32_t Inquiry(Call& call, bool evpd, std::uint32_t page, std::uint8_t* data,
                      std::uint32_t length) {
  if (page > 0xFF) return call.Refuse();
  std::uint32_t alloc = AllocationLength(length, 0xFFFF);
  const std::uint8_t cdb[6] = {scsi::kInquiry,
                               static_cast<std::uint8_t>(evpd ? 1 : 0),
                               static_cast<std::uint8_t>(page),
                               static_cast<std::uint8_t>(alloc >> 8),
                               static_cast<std::uint8_t>(alloc),
                               0};
  return call.In(cdb, data, alloc, kShortTimeout);
}

std::uint32_t ModeSense6(Call& call, std::uint32_t byte1, std::uint32_t page_control,
                         std::uint32_t page_code, std::uint8_t* data, std::uint32_t length) {
  if (byte1 > 0xFF || page_code > 0x3F) return call.Refuse();
  std::uint32_t alloc = AllocationLength(length, 0xFF);
  const std::uint8_t cdb[6] = {scsi::kModeSense6,
                               static_cast<std::uint8_t>(byte1),
                               static_cast<std::uint8_t>(PageControlBits(page_control) | page_code),
                               0,
                               static_cast<std::uint8_t>(alloc),
                               0};
  return call.In(cdb, data, alloc, kShortTimeout);
}

}  // namespace
}  // namespace tessera::cdbxfer

using tessera::cdbxfer::AllocationLength;
using tessera::cdbxfer::Call;
using tessera::cdbxfer::Guarded;
namespace scsi = tessera::scsi;

extern "C" {

uint32_t RawTestUnitReady(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    const uint8_t cdb[6] = {scsi::kTestUnitReady, 0, 0, 0, 0, 0};
    return call.NoData(cdb, tessera::cdbxfer::kShortTimeout);
  });
}

uint32_t RawInitElementStatus(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    const uint8_t cdb[6] = {scsi::kInitializeElementStatus, 0, 0, 0, 0, 0};
    return call.NoData(cdb, tessera::cdbxfer::kInitializeTimeout);
  });
}

uint32_t RawInquiry(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint8_t* data,
                    uint32_t length) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    return tessera::cdbxfer::Inquiry(call, false, 0, data, length);
  });
}

uint32_t RawCompaqInquiry(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint8_t* data,
                          uint32_t length) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    return tessera::cdbxfer::Inquiry(call, true, 0xCC, data, length);
  });
}

uint32_t RawInquiryPage(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint8_t* data,
                        uint32_t length, uint32_t page_code) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    return tessera::cdbxfer::Inquiry(call, true, page_code, data, length);
  });
}

uint32_t RawModeSense(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint8_t* data,
                      uint32_t length, uint32_t page_control, uint32_t page_code) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    return tessera::cdbxfer::ModeSense6(call, 0, page_control, page_code, data, length);
  });
}

uint32_t RawModeSenseDbd(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint8_t* data,
                         uint32_t length, uint32_t dbd, uint32_t page_control, uint32_t page_code) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    return tessera::cdbxfer::ModeSense6(call, dbd, page_control, page_code, data, length);
  });
}

uint32_t RawModeSelect(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, const uint8_t* data,
                       uint32_t length) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    if (length > 0xFF) return call.Refuse();
    // PF: the parameters are pages in the standard format.
    const uint8_t cdb[6] = {scsi::kModeSelect6, 0x10, 0, 0, static_cast<uint8_t>(length), 0};
    return call.Out(cdb, data, length, tessera::cdbxfer::kShortTimeout);
  });
}

uint32_t RawLogSense(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint8_t* data,
                     uint32_t length, uint32_t page_control, uint32_t page_code) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    if (page_code > 0x3F) return call.Refuse();
    uint32_t alloc = AllocationLength(length, 0xFFFF);
    const uint8_t cdb[10] = {
        scsi::kLogSense,
        0,
        static_cast<uint8_t>(tessera::cdbxfer::PageControlBits(page_control) | page_code),
        0,
        0,
        0,
        0,
        static_cast<uint8_t>(alloc >> 8),
        static_cast<uint8_t>(alloc),
        0};
    return call.In(cdb, data, alloc, tessera::cdbxfer::kShortTimeout);
  });
}

uint32_t RawCompaqReadBuffer(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint32_t mode,
                             uint8_t* data, uint32_t length) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    if (mode > 0xFF) return call.Refuse();
    uint32_t alloc = AllocationLength(length, 0xFFFFFF);
    // READ BUFFER in data mode (byte 1 = 2); the caller's code selects the
    // buffer in byte 2.
    uint8_t cdb[10] = {scsi::kReadBuffer, 0x02, static_cast<uint8_t>(mode), 0, 0, 0, 0, 0, 0, 0};
    scsi::PutBe24(cdb + 6, alloc);
    return call.In(cdb, data, alloc, tessera::cdbxfer::kShortTimeout);
  });
}

uint32_t RawReadElementStatus(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                              uint32_t cdb1, uint32_t starting_address, uint32_t number_of_elements,
                              uint8_t* data, uint32_t allocation_length) {
  return RawReadElementStatusEx(board, bus, id, lun, cdb1, 0, starting_address, number_of_elements,
                                data, allocation_length);
}

uint32_t RawReadElementStatusEx(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                uint32_t cdb1, uint32_t cdb6, uint32_t starting_address,
                                uint32_t number_of_elements, uint8_t* data,
                                uint32_t allocation_length) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    if (cdb1 > 0xFF || cdb6 > 0xFF || starting_address > 0xFFFF || number_of_elements > 0xFFFF) {
      return call.Refuse();
    }
    uint32_t alloc = AllocationLength(allocation_length, 0xFFFFFF);
    uint8_t cdb[12] = {scsi::kReadElementStatus, static_cast<uint8_t>(cdb1)};
    scsi::PutBe16(cdb + 2, starting_address);
    scsi::PutBe16(cdb + 4, number_of_elements);
    cdb[6] = static_cast<uint8_t>(cdb6);
    scsi::PutBe24(cdb + 7, alloc);
    return call.In(cdb, data, alloc, tessera::cdbxfer::kElementStatusTimeout);
  });
}

uint32_t RawMoveMedium(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint32_t transport,
                       uint32_t source, uint32_t destination) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    if (transport > 0xFFFF || source > 0xFFFF || destination > 0xFFFF) return call.Refuse();
    uint8_t cdb[12] = {scsi::kMoveMedium};
    scsi::PutBe16(cdb + 2, transport);
    scsi::PutBe16(cdb + 4, source);
    scsi::PutBe16(cdb + 6, destination);
    return call.NoData(cdb, tessera::cdbxfer::kMoveTimeout);
  });
}

uint32_t RawGetSense(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint8_t* sense) {
  return Guarded([&]() -> uint32_t {
    if (sense == nullptr) return tessera::cdbxfer::kNotDelivered;
    return Call(board, bus, id, lun).device().GetSense(sense);
  });
}

uint32_t RawIdentify(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, uint8_t* buffer,
                     uint32_t length) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    return tessera::cdbxfer::Inquiry(call, false, 0, buffer, length);
  });
}

uint32_t RawDeviceModeSense(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                            uint8_t* buffer, uint32_t length, uint32_t a, uint32_t page_code) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    return tessera::cdbxfer::ModeSense6(call, a, 0, page_code, buffer, length);
  });
}

uint32_t RawDeviceModeSenseDbd(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                               uint8_t* buffer, uint32_t length, uint32_t a, uint32_t b,
                               uint32_t page_code) {
  return Guarded([&] {
    Call call(board, bus, id, lun);
    return tessera::cdbxfer::ModeSense6(call, a, b, page_code, buffer, length);
  });
}

uint32_t RawExecuteCdb(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun, const uint8_t* cdb,
                       uint32_t cdb_length, uint32_t direction, uint8_t* data, uint32_t length,
                       uint32_t* transferred) {
  return Guarded([&] {
    if (transferred != nullptr) *transferred = 0;
    Call call(board, bus, id, lun);
    if (cdb == nullptr || cdb_length < 6 || cdb_length > 16 || direction > 2 ||
        length > tessera::scsi_wire::kMaxTransferBytes) {
      return call.Refuse();
    }
    std::span<const uint8_t> c(cdb, cdb_length);
    switch (direction) {
      case 0:
        return call.Out(c, data, length, tessera::cdbxfer::kMoveTimeout);
      case 1:
        return call.In(c, data, length, tessera::cdbxfer::kMoveTimeout, transferred);
      default:
        return call.NoData(c, tessera::cdbxfer::kMoveTimeout);
    }
  });
}

uint32_t RawGetBackend(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun) {
  try {
    return static_cast<uint32_t>(tessera::cdbxfer::DeviceFor({board, bus, id, lun}).Backend());
  } catch (...) {
    return kRawBackendNone;
  }
}

}  // extern "C"
