// INQUIRY, and the unique unit serial number page of a virtual library.
#include <algorithm>
#include <array>
#include <cstring>

#include "config_store/device_info.h"
#include "config_store/trace_log.h"
#include "emulation/forwarded_command.h"
#include "emulation/forwarded_commands.h"

namespace tessera::emulation {
namespace {

constexpr std::uint8_t kStandardInquiry = 0x00;
constexpr std::uint8_t kCompaqInquiryPage = 0xCC;
constexpr std::uint8_t kUnitSerialNumberPage = 0x80;

constexpr std::size_t kSerialOffset = 4;
constexpr std::size_t kSerialWindow = sizeof(TesseraDeviceInfo::SerialNumber);

}  // namespace

void MakeSerialNumberPageUnique(std::span<std::uint8_t> page, std::uint8_t target_id) {
  TraceLog("*** Modifying the serial number to be unique.");
  if (page.size() > kSerialOffset) {
    std::array<char, kSerialWindow> serial{};
    const std::size_t n = std::min(kSerialWindow, page.size() - kSerialOffset);
    std::memcpy(serial.data(), page.data() + kSerialOffset, n);
    MakeVirtualSerialNumber(target_id, serial.data());
    std::memcpy(page.data() + kSerialOffset, serial.data(), n);
  }
  if (page.size() > 3) page[3] = static_cast<std::uint8_t>(page[3] + 2);
}

std::uint32_t ScsiInquiry(EmulatorState& state, PassThroughRequest& request) {
  const std::uint8_t page_code = request.cdb()[2];
  const std::uint8_t target_id = request.target_id();
  const auto data = request.DataIn(request.cdb()[4]);
  return ForwardCommand(
      state, request, "ScsiInquiry",
      [page_code](const ParentLibrary& p) {
        const Absl& a = p.absl;
        if (page_code == kStandardInquiry) {
          TraceLog("*** LDN:%d Calling Raw Inquiry for ABSL [ %d,%d,%d,%d ]", p.entry->DeviceNumber,
                   a.Board, a.Bus, a.ScsiId, a.Lun);
        } else if (page_code == kCompaqInquiryPage) {
          TraceLog("*** LDN:%d Calling Raw Compaq Inquiry for ABSL [ %d,%d,%d,%d ]",
                   p.entry->DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun);
        } else {
          TraceLog("*** LDN:%d Calling Raw Inquiry with PageCode %d for ABSL [ %d,%d,%d,%d ]",
                   p.entry->DeviceNumber, page_code, a.Board, a.Bus, a.ScsiId, a.Lun);
        }
      },
      [page_code, data](const ParentLibrary& p) {
        if (page_code == kStandardInquiry) return p.changer->Inquiry(p.absl, data);
        if (page_code == kCompaqInquiryPage) return p.changer->CompaqInquiry(p.absl, data);
        return p.changer->InquiryPage(p.absl, data, page_code);
      },
      [page_code, target_id, data](const ParentLibrary&) {
        if (page_code == kUnitSerialNumberPage) MakeSerialNumberPageUnique(data, target_id);
      });
}

}  // namespace tessera::emulation
