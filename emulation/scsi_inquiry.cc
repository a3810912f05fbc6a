// INQUIRY, and the unique unit serial number page of a virtual library.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "config_store/device_info.h"
#include "config_store/trace_log.h"
#include "emulation/forwarded_command.h"
#include "emulation/device_lookup.h"
#include "emulation/forwarded_commands.h"
#include "emulation/library_answers.h"

namespace tessera::emulation {
namespace {

constexpr std::uint8_t kStandardInquiry = 0x00;
constexpr std::uint8_t kUnitSerialNumberPage = 0x80;
constexpr std::uint8_t kSupportedPages = 0x00;
constexpr std::uint8_t kDeviceIdentificationPage = 0x83;
constexpr std::uint8_t kEvpd = 0x01;
constexpr std::uint8_t kCmdDt = 0x02;
// A vital product data page is read whole: page length bytes 2-3.
constexpr std::size_t kMaxPage = 1024;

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

namespace {

// A device identification page with designators that name this virtual
// library alone: a T10 vendor identifier keeps its vendor and gets "0" and
// 0x30 + the target id before the rest, as the unit serial number does; a
// vendor-specific designator gets them before all of it; designators that
// cannot be made unique (NAA, EUI-64 and others name the physical device)
// are left out. `page` is the physical page, as far as it came.
std::vector<std::uint8_t> VirtualDeviceIdentificationPage(std::span<const std::uint8_t> page,
                                                          std::uint8_t target_id) {
  std::vector<std::uint8_t> out(page.begin(), page.begin() + std::min<std::size_t>(4, page.size()));
  out.resize(4, 0);
  const std::size_t end = std::min<std::size_t>(page.size(), 4 + std::size_t{GetU16(&out[2])});
  const std::uint8_t prefix[2] = {'0', static_cast<std::uint8_t>(0x30 + target_id)};
  for (std::size_t pos = 4; pos + 4 <= end;) {
    const std::size_t length = page[pos + 3];
    if (pos + 4 + length > end) break;
    const std::uint8_t type = page[pos + 1] & 0x0F;
    const std::size_t keep = type == 1 ? std::min<std::size_t>(8, length) : 0;
    if ((type == 0 || type == 1) && length + 2 <= 0xFF) {
      out.insert(out.end(), page.begin() + pos, page.begin() + pos + 4);
      out.back() = static_cast<std::uint8_t>(length + 2);
      const auto id = page.begin() + pos + 4;
      out.insert(out.end(), id, id + keep);
      out.insert(out.end(), prefix, prefix + 2);
      out.insert(out.end(), id + keep, id + length);
    }
    pos += 4 + length;
  }
  PutU16(&out[2], static_cast<std::uint16_t>(out.size() - 4));
  return out;
}

}  // namespace

std::uint32_t ScsiInquiry(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "ScsiInquiry";
  const std::uint8_t* cdb = request.cdb();
  const bool evpd = (cdb[1] & kEvpd) != 0;
  const std::uint8_t page_code = cdb[2];
  const std::uint8_t target_id = request.target_id();
  const auto host = request.DataIn(GetU16(cdb + 3));
  // Page 0xCC carries the library's move counters, which would tell one
  // virtual library of the others' moves: not offered.
  const bool known_page = page_code == kSupportedPages || page_code == kUnitSerialNumberPage ||
                          page_code == kDeviceIdentificationPage;
  if ((cdb[1] & kCmdDt) != 0 || (!evpd && page_code != kStandardInquiry) || (evpd && !known_page)) {
    request.set_scsi_status(kStatusGood);
    TraceCalling(kHandler, request);
    return Refuse(request, kHandler, InvalidFieldInCdbSense());
  }
  // The physical answer is read whole, so that a rewrite never works on a
  // cut page; the host receives as much of the result as it asked for.
  std::vector<std::uint8_t> answer(evpd ? kMaxPage : kStandardInquiryBytes, 0);
  const auto key = static_cast<std::uint16_t>(evpd ? 0x100 | page_code : 0);
  const auto rewrite = [&]() {
    if (!evpd) return;
    const std::size_t page_length = 4 + std::size_t{GetU16(&answer[2])};
    if (page_code == kUnitSerialNumberPage) {
      MakeSerialNumberPageUnique(answer, target_id);
    } else if (page_code == kDeviceIdentificationPage) {
      const auto made = VirtualDeviceIdentificationPage(
          std::span<const std::uint8_t>(answer).first(std::min(page_length, answer.size())),
          target_id);
      std::fill(answer.begin(), answer.end(), 0);
      std::copy_n(made.begin(), std::min(made.size(), answer.size()), answer.begin());
    } else if (page_code == kSupportedPages) {
      // The pages this changer answers, as far as the physical one has them.
      std::vector<std::uint8_t> list = {answer[0], kSupportedPages, 0, 0, kSupportedPages};
      for (std::size_t i = 4; i < std::min(page_length, answer.size()); ++i) {
        const std::uint8_t c = answer[i];
        if (c == kUnitSerialNumberPage || c == kDeviceIdentificationPage) list.push_back(c);
      }
      PutU16(&list[2], static_cast<std::uint16_t>(list.size() - 4));
      std::fill(answer.begin(), answer.end(), 0);
      std::copy(list.begin(), list.end(), answer.begin());
    }
  };

  std::uint32_t result = 0;
  std::optional<std::vector<std::uint8_t>> known;
  {
    const UbslKey ubsl{request.uid(), request.path_id(), request.target_id(), request.lun()};
    Absl absl;
    std::uint32_t parent_index = 0;
    if (FindParentLibrary(state, ubsl, &absl, &parent_index) == 0) {
      if (DeviceRunTime* rt = RunTimeOf(state, parent_index)) known = KeptInquiry(*rt, key);
    }
  }
  if (known) {
    // The library's answer as read before: no wait for the library.
    request.set_scsi_status(kStatusGood);
    TraceCalling(kHandler, request);
    std::copy_n(known->begin(), std::min(known->size(), answer.size()), answer.begin());
    rewrite();
    TraceReturned(kHandler, request, 0);
  } else {
    result = ForwardCommand(
        state, request, kHandler,
        [&](const ParentLibrary& p) {
          const Absl& a = p.absl;
          if (!evpd) {
            TraceLog("*** LDN:%d Calling Raw Inquiry for ABSL [ %d,%d,%d,%d ]",
                     p.entry->DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun);
          } else {
            TraceLog("*** LDN:%d Calling Raw Inquiry with PageCode %d for ABSL [ %d,%d,%d,%d ]",
                     p.entry->DeviceNumber, page_code, a.Board, a.Bus, a.ScsiId, a.Lun);
          }
        },
        [&](const ParentLibrary& p) {
          if (!evpd) return p.changer->Inquiry(p.absl, answer);
          return p.changer->InquiryPage(p.absl, answer, page_code);
        },
        [&](const ParentLibrary& p) {
          KeepInquiry(*p.run_time, key, answer);
          rewrite();
        });
  }
  std::copy_n(answer.begin(), std::min(answer.size(), host.size()), host.begin());
  if (result == 0) {
    const std::size_t length = evpd ? 4 + std::size_t{GetU16(&answer[2])}
                                    : (answer.size() > 4 ? 5 + std::size_t{answer[4]} : 0);
    request.set_transferred(std::min({length, host.size(), answer.size()}));
  }
  return result;
}

}  // namespace tessera::emulation
