/*
 * Turns a host's element addresses on a virtual changer into physical ones and sends the resulting
 * commands to the shared physical library. The entry points find the parent library, take its
 * Lock, copy the virtual library's record with current element maps, and translate from that copy
 * before sending. Positioning rewrites one address, while initializing groups elements into runs
 * and sends one command per run, stopping at the first failure. Without RANGE, the work goes to
 * InitializeOwnElements, which releases the Lock between runs and shares a refusal flag through
 * the parent's run-time state.
 */
#include "emulation/element_commands.h"

#include <algorithm>
#include <array>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/command_handler.h"
#include "emulation/convert_error_to_sense.h"
#include "emulation/device_lookup.h"
#include "emulation/element_map_refresh.h"
#include "emulation/virtual_elements.h"

namespace tessera::emulation {
namespace {

// Bit 0 of CDB byte 1, tested in the host's command and set in the commands built here.
constexpr std::uint8_t kRange = 0x01;

// Sends `cdb` without data; the result, with status and sense set.
std::uint32_t Send(EmulatorState& state, PassThroughRequest& request, const char* handler,
                   const ParentLibrary& parent, std::span<const std::uint8_t> cdb)
    REQUIRES(parent.run_time->Lock) {
  const Absl& a = parent.absl;
  TraceLog("*** LDN:%d Calling Raw %s for ABSL [ %d,%d,%d,%d ]", parent.entry->DeviceNumber,
           handler, a.Board, a.Bus, a.ScsiId, a.Lun);
  const std::uint32_t result =
      parent.changer->Execute(a, cdb, PhysicalChanger::Direction::kNone, {}, nullptr);
  return FinishRawCommand(state, request, handler, parent, result);
}

// The request's virtual library, copied under the Lock with fresh maps.
bool FindVirtualLibrary(EmulatorState& state, PassThroughRequest& request, const char* handler,
                        const ParentLibrary& parent, TesseraDeviceInfo* vl)
    REQUIRES(parent.run_time->Lock) {
  // The maps must be current before the lookup, because it copies the whole record and the
  // translation then works from that copy.
  EnsureElementMaps(state, parent);
  if (FindVirtualLibraryByParent(state, parent.entry->DeviceNumber, request.path_id(),
                                 request.target_id(), request.lun(), vl) == 0) {
    return true;
  }
  // The empty Absl is never addressed: with hardware_error true the fixed sense is written and
  // nothing is fetched.
  ConvertErrorToSense(state, handler, Absl{}, true, request);
  request.set_scsi_status(kStatusCheckCondition);
  return false;
}

}  // namespace

std::uint32_t PositionToElement(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "PositionToElement";
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, kHandler, &parent)) return 1;
  // Held until return, so the maps used for the translation cannot change before the command is
  // sent.
  platform::CriticalSectionLock lock(parent.run_time->Lock);
  TesseraDeviceInfo vl;
  if (!FindVirtualLibrary(state, request, kHandler, parent, &vl)) return 1;
  std::array<std::uint8_t, 10> cdb{};
  std::copy_n(request.cdb(), cdb.size(), cdb.begin());
  // Bytes 4 and 5 hold the destination as a virtual address. The other bytes go out as the host
  // sent them, including the transport address in bytes 2 and 3, since the picker is shared at its
  // physical address.
  const auto e = FindVirtualElement(vl, *parent.entry, GetU16(&cdb[4]));
  if (!e) return Refuse(request, kHandler, InvalidElementAddressSense());
  PutU16(&cdb[4], e->PhysicalAddress);
  const std::uint32_t result = Send(state, request, kHandler, parent, cdb);
  TraceReturned(kHandler, request, result);
  return result;
}

std::uint32_t InitElementStatusWithRange(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kHandler = "InitElementStatusWithRange";
  // Decided before the Lock is taken, because InitializeOwnElements takes it itself, run by run.
  if ((request.cdb()[1] & kRange) == 0) return InitializeOwnElements(state, request, kHandler);
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, kHandler, &parent)) return 1;
  platform::CriticalSectionLock lock(parent.run_time->Lock);
  std::array<std::uint8_t, 10> cdb{};
  std::copy_n(request.cdb(), cdb.size(), cdb.begin());
  TesseraDeviceInfo vl;
  if (!FindVirtualLibrary(state, request, kHandler, parent, &vl)) return 1;
  const std::uint16_t start = GetU16(&cdb[2]);
  const std::uint16_t count = GetU16(&cdb[6]);

  // Runs of the chosen elements whose physical addresses follow each other.
  struct Run {
    std::uint16_t first;
    std::uint16_t count;
  };
  std::vector<Run> runs;
  bool any = false;
  std::uint32_t chosen = 0;
  // Relies on elements arriving in virtual address order, so the first `count` at or above `start`
  // are the ones asked for. Setting `any` before the count test makes a count of 0 with a valid
  // start succeed with nothing sent.
  for (const VirtualElement& e : VirtualElementsOf(vl, *parent.entry, kElementTypeAll)) {
    if (e.VirtualAddress < start) continue;
    any = true;
    if (chosen == count) break;
    ++chosen;
    // Physical addresses 1000, 1001, 1005 give the runs {1000, 2} and {1005, 1}. The sum is
    // computed as int, so it cannot wrap at 65535.
    if (!runs.empty() && runs.back().first + runs.back().count == e.PhysicalAddress) {
      ++runs.back().count;
    } else {
      runs.push_back({e.PhysicalAddress, 1});
    }
  }
  if (!any) return Refuse(request, kHandler, InvalidElementAddressSense());
  std::uint32_t result = 0;
  for (const Run& run : runs) {
    PutU16(&cdb[2], run.first);
    PutU16(&cdb[6], run.count);
    result = Send(state, request, kHandler, parent, cdb);
    if (result != 0) break;
  }
  TraceReturned(kHandler, request, result);
  return result;
}

std::uint32_t InitializeOwnElements(EmulatorState& state, PassThroughRequest& request,
                                    const char* handler) {
  request.set_scsi_status(kStatusGood);
  TraceCalling(handler, request);
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, handler, &parent)) return 1;
  struct Run {
    std::uint16_t first;
    std::uint16_t count;
  };
  std::vector<Run> runs;
  {
    platform::CriticalSectionLock lock(parent.run_time->Lock);
    TesseraDeviceInfo vl;
    if (!FindVirtualLibrary(state, request, handler, parent, &vl)) return 1;
    std::vector<std::uint16_t> physical;
    for (const VirtualElement& e : VirtualElementsOf(vl, *parent.entry, kElementTypeAll)) {
      physical.push_back(e.PhysicalAddress);
    }
    // Sorting by physical address gives the longest runs, and duplicates must go because they
    // would split them: 5, 5, 6 would become {5, 1} and {5, 2}, checking 5 twice.
    std::sort(physical.begin(), physical.end());
    physical.erase(std::unique(physical.begin(), physical.end()), physical.end());
    for (const std::uint16_t a : physical) {
      if (!runs.empty() && runs.back().first + runs.back().count == a) {
        ++runs.back().count;
      } else {
        runs.push_back({a, 1});
      }
    }
  }
  TraceLog("*** Inventory of the virtual library's own elements: %d ranges",
           static_cast<int>(runs.size()));
  std::uint32_t result = 0;
  for (const Run& run : runs) {
    // One command at a time under the Lock: the siblings' commands go
    // between them.
    platform::CriticalSectionLock lock(parent.run_time->Lock);
    // Read again under the Lock for each run, as a sibling virtual library may have set it in
    // between.
    if (!parent.run_time->RangeInitializeRefused) {
      std::array<std::uint8_t, 10> cdb = {0xE7, kRange, 0, 0, 0, 0, 0, 0, 0, 0};
      PutU16(&cdb[2], run.first);
      PutU16(&cdb[6], run.count);
      result = Send(state, request, "Init Element Status With Range", parent, cdb);
      const FixedSense& sense = request.last_sense();
      // Sense key and additional sense code must both match. Another failure leaves the flag clear
      // and ends the loop below.
      if (result != 0 && (sense[2] & 0x0F) == kSenseKeyIllegalRequest && sense[12] == 0x20) {
        TraceLog("*** LDN:%d The library has no INITIALIZE ELEMENT STATUS WITH RANGE.",
                 parent.entry->DeviceNumber);
        parent.run_time->RangeInitializeRefused = true;
      }
    }
    // Not an else: the run that was just refused is read at once, and the read's result replaces
    // the refusal.
    if (parent.run_time->RangeInitializeRefused) {
      // 64 bytes plus 64 per element, so a run of 10 gets 704. The data is dropped; only the
      // command's result counts.
      std::vector<std::uint8_t> answer(64 + std::size_t{run.count} * 64, 0);
      const Absl& a = parent.absl;
      TraceLog("*** LDN:%d Calling Raw SCSI Read Element Status for ABSL [ %d,%d,%d,%d ]",
               parent.entry->DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun);
      result = FinishRawCommand(
          state, request, handler, parent,
          parent.changer->ReadElementStatus(a, 0, 0, run.first, run.count, answer));
    }
    if (result != 0) break;
  }
  if (result != 0) ClearFieldPointer(request);
  TraceReturned(handler, request, result);
  return result;
}

}  // namespace tessera::emulation
