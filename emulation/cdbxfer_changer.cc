// PhysicalChanger over the raw SCSI command library.

#include "emulation/physical_changer.h"
#include "raw_scsi/cdbxfer.h"

namespace tessera::emulation {
namespace {

// GetSense hands the raw library a bare pointer without a length, so the caller's buffer must have
// exactly the size that library works with.
static_assert(kRawSenseBytes == kRawSenseLength);

// Narrows a span's size to the 32-bit lengths the raw calls take. Sizes of 4 GiB and more would
// wrap, so buffers must stay below that.
std::uint32_t Length(std::size_t size) { return static_cast<std::uint32_t>(size); }

// Holds no state: each call unpacks the address into board, bus, id and LUN and returns the raw
// result unchanged. Callers rely on that: 0 is success, and FinishRawCommand takes the SCSI status
// from the low byte of anything else.
class CdbxferChanger final : public PhysicalChanger {
 public:
  std::uint32_t TestUnitReady(const Absl& a) override {
    return RawTestUnitReady(a.Board, a.Bus, a.ScsiId, a.Lun);
  }
  std::uint32_t InitElementStatus(const Absl& a) override {
    return RawInitElementStatus(a.Board, a.Bus, a.ScsiId, a.Lun);
  }
  std::uint32_t Inquiry(const Absl& a, std::span<std::uint8_t> data) override {
    return RawInquiry(a.Board, a.Bus, a.ScsiId, a.Lun, data.data(), Length(data.size()));
  }
  std::uint32_t CompaqInquiry(const Absl& a, std::span<std::uint8_t> data) override {
    return RawCompaqInquiry(a.Board, a.Bus, a.ScsiId, a.Lun, data.data(), Length(data.size()));
  }
  std::uint32_t InquiryPage(const Absl& a, std::span<std::uint8_t> data,
                            std::uint8_t page_code) override {
    return RawInquiryPage(a.Board, a.Bus, a.ScsiId, a.Lun, data.data(), Length(data.size()),
                          page_code);
  }
  std::uint32_t ModeSense(const Absl& a, std::span<std::uint8_t> data, std::uint8_t page_control,
                          std::uint8_t page_code) override {
    return RawModeSense(a.Board, a.Bus, a.ScsiId, a.Lun, data.data(), Length(data.size()),
                        page_control, page_code);
  }
  // Differs from ModeSense by the raw call it uses and by the fixed 8, which callers cannot
  // choose.
  std::uint32_t ModeSenseDbd(const Absl& a, std::span<std::uint8_t> data, std::uint8_t page_control,
                             std::uint8_t page_code) override {
    return RawModeSenseDbd(a.Board, a.Bus, a.ScsiId, a.Lun, data.data(), Length(data.size()), 8,
                           page_control, page_code);
  }
  std::uint32_t ModeSelect(const Absl& a, std::span<const std::uint8_t> data) override {
    return RawModeSelect(a.Board, a.Bus, a.ScsiId, a.Lun, data.data(), Length(data.size()));
  }
  std::uint32_t LogSense(const Absl& a, std::span<std::uint8_t> data, std::uint8_t page_control,
                         std::uint8_t page_code) override {
    return RawLogSense(a.Board, a.Bus, a.ScsiId, a.Lun, data.data(), Length(data.size()),
                       page_control, page_code);
  }
  std::uint32_t CompaqReadBuffer(const Absl& a, std::uint8_t mode,
                                 std::span<std::uint8_t> data) override {
    return RawCompaqReadBuffer(a.Board, a.Bus, a.ScsiId, a.Lun, mode, data.data(),
                               Length(data.size()));
  }
  // cdb1 and cdb6 pass through as given, so the caller composes those bytes itself: ReadElements
  // puts the element type and the volume tag bit into cdb1 and 0 into cdb6.
  std::uint32_t ReadElementStatus(const Absl& a, std::uint8_t cdb1, std::uint8_t cdb6,
                                  std::uint16_t starting_address, std::uint16_t number_of_elements,
                                  std::span<std::uint8_t> data) override {
    return RawReadElementStatusEx(a.Board, a.Bus, a.ScsiId, a.Lun, cdb1, cdb6, starting_address,
                                  number_of_elements, data.data(), Length(data.size()));
  }
  // The direction is passed as its numeric value, so the enumerators of Direction must keep the
  // numbers the raw library expects. One span serves as the data buffer whichever way the data
  // goes.
  std::uint32_t Execute(const Absl& a, std::span<const std::uint8_t> cdb, Direction direction,
                        std::span<std::uint8_t> data, std::uint32_t* transferred) override {
    return RawExecuteCdb(a.Board, a.Bus, a.ScsiId, a.Lun, cdb.data(), Length(cdb.size()),
                         static_cast<std::uint32_t>(direction), data.data(), Length(data.size()),
                         transferred);
  }
  std::uint32_t MoveMedium(const Absl& a, std::uint16_t transport, std::uint16_t source,
                           std::uint16_t destination) override {
    return RawMoveMedium(a.Board, a.Bus, a.ScsiId, a.Lun, transport, source, destination);
  }
  // The fixed extent of the span makes the compiler refuse a buffer of another size, which matters
  // because only its address is passed on.
  std::uint32_t GetSense(const Absl& a, std::span<std::uint8_t, kRawSenseBytes> sense) override {
    return RawGetSense(a.Board, a.Bus, a.ScsiId, a.Lun, sense.data());
  }
};

}  // namespace

// The one way to get this implementation, since the class is local to this file; callers work
// through PhysicalChanger.
std::unique_ptr<PhysicalChanger> NewCdbxferChanger() { return std::make_unique<CdbxferChanger>(); }

}  // namespace tessera::emulation
