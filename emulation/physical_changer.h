// PhysicalChanger: the raw SCSI commands the emulation sends to a physical
// library, one method per operation of the raw SCSI command library.
//
// The request path reaches physical changers only through this interface, so
// that tests and the fuzz target can put an in-process changer in place of
// the real library (NewCdbxferChanger). Results follow the raw library: 0 for
// GOOD, else nonzero with the SCSI status in the low byte.
//
// Data-in methods write at most `data.size()` bytes; data-out methods read
// all of `data`. GetSense writes kRawSenseLength bytes.
//
// Thread safety: implementations are called from many request threads at
// once; callers hold the physical library's Lock around each command and its
// sense fetch.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tessera::emulation {

// Board, bus, SCSI id and LUN of a physical device.
struct Absl {
  std::uint16_t Board = 0;
  std::uint16_t Bus = 0;
  std::uint16_t ScsiId = 0;
  std::uint16_t Lun = 0;
};

inline constexpr std::size_t kRawSenseBytes = 32;

class PhysicalChanger {
 public:
  virtual ~PhysicalChanger() = default;

  virtual std::uint32_t TestUnitReady(const Absl& absl) = 0;
  virtual std::uint32_t InitElementStatus(const Absl& absl) = 0;
  virtual std::uint32_t Inquiry(const Absl& absl, std::span<std::uint8_t> data) = 0;
  virtual std::uint32_t CompaqInquiry(const Absl& absl, std::span<std::uint8_t> data) = 0;
  virtual std::uint32_t InquiryPage(const Absl& absl, std::span<std::uint8_t> data,
                                    std::uint8_t page_code) = 0;
  virtual std::uint32_t ModeSense(const Absl& absl, std::span<std::uint8_t> data,
                                  std::uint8_t page_control, std::uint8_t page_code) = 0;
  virtual std::uint32_t ModeSenseDbd(const Absl& absl, std::span<std::uint8_t> data,
                                     std::uint8_t page_control, std::uint8_t page_code) = 0;
  virtual std::uint32_t ModeSelect(const Absl& absl, std::span<const std::uint8_t> data) = 0;
  virtual std::uint32_t LogSense(const Absl& absl, std::span<std::uint8_t> data,
                                 std::uint8_t page_control, std::uint8_t page_code) = 0;
  virtual std::uint32_t CompaqReadBuffer(const Absl& absl, std::uint8_t mode,
                                         std::span<std::uint8_t> data) = 0;
  // `cdb1` is READ ELEMENT STATUS byte 1 (element type code in its low
  // nibble), `cdb6` its byte 6 (DVCID, CURDATA), both passed as they are.
  virtual std::uint32_t ReadElementStatus(const Absl& absl, std::uint8_t cdb1, std::uint8_t cdb6,
                                          std::uint16_t starting_address,
                                          std::uint16_t number_of_elements,
                                          std::span<std::uint8_t> data) = 0;
  virtual std::uint32_t MoveMedium(const Absl& absl, std::uint16_t transport, std::uint16_t source,
                                   std::uint16_t destination) = 0;
  // Any other command, CDB as given. Data in: at most `data.size()` bytes
  // written, *transferred (when given) the number written. Data out: all of
  // `data` sent. No data: `data` is empty.
  enum class Direction { kOut = 0, kIn = 1, kNone = 2 };
  virtual std::uint32_t Execute(const Absl& absl, std::span<const std::uint8_t> cdb,
                                Direction direction, std::span<std::uint8_t> data,
                                std::uint32_t* transferred) = 0;
  // The sense data of the device's last failed command, fixed format.
  virtual std::uint32_t GetSense(const Absl& absl,
                                 std::span<std::uint8_t, kRawSenseBytes> sense) = 0;
};

// The changer that sends every command through the raw SCSI command library
// (to a real device or to the simulated library). Stateless.
std::unique_ptr<PhysicalChanger> NewCdbxferChanger();

}  // namespace tessera::emulation
