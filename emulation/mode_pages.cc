#include "emulation/mode_pages.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/element_map.h"
#include "emulation/element_map_refresh.h"
#include "emulation/forwarded_command.h"

namespace tessera::emulation {
namespace {

constexpr std::uint8_t kDbd = 0x08;
constexpr std::uint8_t kChangeableValues = 0x40;
// The most MODE SENSE(6) can answer, and what MODE SENSE(10) asks for.
constexpr std::size_t kModeSenseMax = 255;
constexpr std::size_t kModeSense10Max = 4096;
constexpr std::uint8_t kModeSense10 = 0x5A;
constexpr std::uint8_t kDeviceCapabilitiesPage = 0x1F;

// Rewrites the pages of a MODE SENSE answer that name elements or moves:
// the element address assignment page becomes the virtual library's, and
// the device capabilities page says that nothing rests on or moves from or
// to the picker (the virtual changer takes moves between its own slots, mail
// slots and drives as far as the physical library makes them).
void RewriteModePages(EmulatorState& state, const ParentLibrary& parent,
                      PassThroughRequest& request, std::span<std::uint8_t> answer, bool ten,
                      std::uint32_t* result) REQUIRES(parent.run_time->Lock) {
  if (const auto page = FindModePage(answer, kElementAddressPage, kElementAddressPageBytes, ten)) {
    TraceLog("*** Setting mode sense values for parent %d.", parent.entry->DeviceNumber);
    if (ParseParentElementMap(state, parent, answer, *page) != 0) {
      TraceLog("*** LDN:%d Failed to set mode sense for parent", parent.entry->DeviceNumber);
      *result = 1;
      return;
    }
    FillAllVirtualElementMaps(state, parent);
    BuildVirtualElementPage(state, parent, request.path_id(), request.target_id(), request.lun(),
                            answer, *page);
  }
  if (const auto page = FindModePage(answer, kDeviceCapabilitiesPage, 8, ten)) {
    std::uint8_t* c = answer.data() + *page;
    const std::size_t length = std::size_t{c[1]} + 2;
    c[2] &= static_cast<std::uint8_t>(~0x01);  // StorMT
    c[4] = 0;                                  // nothing moves from the picker
    for (std::size_t i = 5; i <= 7; ++i) c[i] &= static_cast<std::uint8_t>(~0x01);
    if (length >= 16 && *page + 16 <= answer.size()) {
      c[12] = 0;  // nor is exchanged with it
      for (std::size_t i = 13; i <= 15; ++i) c[i] &= static_cast<std::uint8_t>(~0x01);
    }
  }
}

std::uint32_t ModeSenseCommon(EmulatorState& state, PassThroughRequest& request, bool ten) {
  const char* handler = ten ? "ModeSense10" : "ModeSense";
  request.set_scsi_status(kStatusGood);
  TraceCalling(handler, request);
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, handler, &parent)) return 1;

  platform::CriticalSectionLock lock(parent.run_time->Lock);
  const std::uint8_t* cdb = request.cdb();
  const std::uint8_t dbd = cdb[1] & kDbd;
  const std::uint8_t page_control = cdb[2] & 0xC0;
  const std::uint8_t page_code = cdb[2] & 0x3F;
  const auto host = request.DataIn(ten ? GetU16(cdb + 7) : cdb[4]);
  const Absl& a = parent.absl;
  TraceLog("*** LDN:%d Calling Raw Chg Mode Sense for ABSL [ %d,%d,%d,%d ]",
           parent.entry->DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun);

  // The physical changer is always asked for all it has, so that the pages
  // are whole when they are rewritten, however little the host receives.
  std::vector<std::uint8_t> answer(ten ? kModeSense10Max : kModeSenseMax, 0);
  std::uint32_t result;
  if (ten) {
    std::uint8_t c[10] = {kModeSense10, cdb[1], cdb[2], cdb[3]};
    PutU16(c + 7, static_cast<std::uint16_t>(answer.size()));
    result = parent.changer->Execute(a, c, PhysicalChanger::Direction::kIn, answer, nullptr);
  } else if (dbd != 0) {
    TraceLog("*** With DBD = %d, Page control = %d, Page code = %d", kDbd, page_control, page_code);
    result = parent.changer->ModeSenseDbd(a, answer, page_control, page_code);
  } else {
    result = parent.changer->ModeSense(a, answer, page_control, page_code);
  }

  if (result == 0 && page_control != kChangeableValues) {
    RewriteModePages(state, parent, request, answer, ten, &result);
  }
  std::copy_n(answer.begin(), std::min(host.size(), answer.size()), host.begin());
  if (result == 0) {
    const std::size_t length =
        ten ? std::size_t{GetU16(answer.data())} + 2 : std::size_t{answer[0]} + 1;
    request.set_transferred(std::min(length, host.size()));
  }

  FinishRawCommand(state, request, handler, parent, result);
  TraceReturned(handler, request, result);
  return result;
}

// Whether a MODE SELECT parameter list carries the element address
// assignment page: the pages after the header and block descriptors.
bool CarriesElementAddressPage(std::span<const std::uint8_t> list) {
  if (list.size() < 4) return false;
  std::size_t pos = 4 + std::size_t{list[3]};
  while (pos < list.size()) {
    if ((list[pos] & 0x3F) == kElementAddressPage) return true;
    if (pos + 1 >= list.size()) break;
    pos += 2 + std::size_t{list[pos + 1]};
  }
  return false;
}

}  // namespace

std::uint32_t ModeSense(EmulatorState& state, PassThroughRequest& request) {
  return ModeSenseCommon(state, request, false);
}

std::uint32_t ModeSense10(EmulatorState& state, PassThroughRequest& request) {
  return ModeSenseCommon(state, request, true);
}

std::uint32_t ModeSelect(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "ModeSelect";
  const std::uint8_t length = request.cdb()[4];
  if (length > request.data().size()) {
    // The parameter list would be read from beyond the host's data.
    request.set_scsi_status(kStatusGood);
    TraceCalling(kHandler, request);
    return Refuse(request, kHandler, InvalidFieldInCdbSense());
  }
  const auto data = request.data().first(length);
  if (CarriesElementAddressPage(data)) {
    // One virtual library may not re-address the whole physical library.
    request.set_scsi_status(kStatusGood);
    TraceCalling(kHandler, request);
    return Refuse(request, kHandler, InvalidFieldInParametersSense());
  }
  const std::uint32_t result = ForwardCommand(
      state, request, kHandler,
      [](const ParentLibrary& p) {
        TraceLog("*** LDN:%d Calling Raw Mode Select for ABSL [ %d,%d,%d,%d ]",
                 p.entry->DeviceNumber, p.absl.Board, p.absl.Bus, p.absl.ScsiId, p.absl.Lun);
      },
      [data](const ParentLibrary& p) { return p.changer->ModeSelect(p.absl, data); }, NoRewrite);
  if (result == 0) request.set_transferred(length);
  return result;
}

}  // namespace tessera::emulation
