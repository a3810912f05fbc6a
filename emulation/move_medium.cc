#include "emulation/move_medium.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/cleaning_cartridge.h"
#include "emulation/command_handler.h"
#include "emulation/convert_error_to_sense.h"
#include "emulation/device_lookup.h"
#include "emulation/element_map_refresh.h"
#include "emulation/element_status.h"
#include "emulation/mail_slot_owners.h"
#include "emulation/virtual_elements.h"
#include "emulation/virtual_library_lock.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/sync.h"

namespace tessera::emulation {
namespace {

constexpr const char* kHandler = "MoveMedium";
constexpr std::uint8_t kEeposBits = 0x06;

struct Range {
  std::uint16_t First = 0;
  std::uint16_t Last = 0;
  bool Contains(std::uint16_t a) const { return a >= First && a <= Last; }
};

// A range from a first address and a count; the single address 0 when the
// first address is 0.
Range CountedRange(std::uint16_t first, std::uint16_t count) {
  if (first == 0) return {0, 0};
  // First 0x10 with count 2 gives 0x10 to 0x11. Count 0 gives 0x10 to 0x0F, for which Contains is
  // false whatever the address.
  return {first, static_cast<std::uint16_t>(first + count - 1)};
}

// The cleaning semaphore taken for a load of the cleaning cartridge. It is
// given back on every path but a load that succeeded: a refused load leaves
// the cartridge in its slot, and a semaphore kept then would make every later
// load wait out its time-out.
class CleaningCartridgeLoad {
 public:
  CleaningCartridgeLoad() = default;
  // Runs on each return from MoveMedium. The pointer is null unless a wait succeeded, so moves
  // that took nothing give nothing back.
  ~CleaningCartridgeLoad() {
    if (semaphore_ != nullptr) semaphore_->Release(1);
  }
  // A copy would hold the same pointer and release the semaphore a second time, letting two loads
  // through at once.
  CleaningCartridgeLoad(const CleaningCartridgeLoad&) = delete;
  CleaningCartridgeLoad& operator=(const CleaningCartridgeLoad&) = delete;

  // Call this after the wait has succeeded and not before, or the destructor gives back a count
  // that was not taken.
  void Taken(platform::Semaphore* semaphore) { semaphore_ = semaphore; }
  // The cartridge is in the drive: the semaphore stays taken until it returns.
  void Loaded() { semaphore_ = nullptr; }

 private:
  platform::Semaphore* semaphore_ = nullptr;
};

}  // namespace

std::uint32_t DecodeTapeMovement(const TesseraDeviceInfo& vl, std::uint16_t source,
                                 std::uint16_t destination) {
  TraceLog("*** Decode Tape Movement ");
  TraceLog("*** Source address %x, destination address %x", source, destination);
  const Range storage{vl.MapStartingSea, vl.MapEndingSea};
  const Range drives = CountedRange(vl.MapDea, vl.MapDrives);
  const Range mail = CountedRange(vl.MapIea, vl.MapIeElements);
  TraceLog("*** Starting SEA %d, Ending SEA %d", storage.First, storage.Last);
  TraceLog("*** Starting DEA %d, Ending DEA %d", drives.First, drives.Last);
  TraceLog("*** Starting IEA %d, Ending IEA %d", mail.First, mail.Last);

  enum Place { kNowhere, kStorage, kMail, kDrive };
  // The ranges are tried in a fixed order, so an address that lies in more than one counts as a
  // drive first, then as a mail slot, then as storage.
  auto place = [&](std::uint16_t a) {
    if (drives.Contains(a)) return kDrive;
    if (mail.Contains(a)) return kMail;
    if (storage.Contains(a)) return kStorage;
    return kNowhere;
  };
  // Rows are the source and columns the destination, both in the order of Place, so the enum and
  // the table must change together. With slots 0x20-0x25 and drives 0x01-0x02, a move from 0x25 to
  // 0x02 reads kKinds[1][3], which is kMoveToDrive. Row and column 0 make a move illegal when
  // either end is unknown.
  constexpr std::uint32_t kKinds[4][4] = {
      {kIllegalMove, kIllegalMove, kIllegalMove, kIllegalMove},
      {kIllegalMove, kMoveStorageToStorage, kMoveToMailSlot, kMoveToDrive},
      {kIllegalMove, kMoveFromMailSlot, kMoveMailSlotToMailSlot, kMoveMailSlotToDrive},
      {kIllegalMove, kMoveFromDrive, kMoveDriveToMailSlot, kMoveDriveToDrive},
  };
  const std::uint32_t kind = kKinds[place(source)][place(destination)];
  switch (kind) {
    case kMoveToMailSlot:
      TraceLog("*** Moving a tape to the mailslot");
      break;
    case kMoveFromMailSlot:
      TraceLog("*** Moving a tape from the mailslot");
      break;
    case kMoveToDrive:
      TraceLog("*** Moving a tape to the drive");
      break;
    case kMoveFromDrive:
      TraceLog("*** Moving a tape from the drive");
      break;
    case kMoveStorageToStorage:
      TraceLog("*** Moving a tape between slots");
      break;
    case kMoveMailSlotToMailSlot:
      TraceLog("*** Moving a tape between mailslots");
      break;
    case kMoveMailSlotToDrive:
      TraceLog("*** Moving a tape from the mailslot to the drive");
      break;
    case kMoveDriveToMailSlot:
      TraceLog("*** Moving a tape from the drive to the mailslot");
      break;
    case kMoveDriveToDrive:
      TraceLog("*** Moving a tape between drives");
      break;
    default:
      TraceLog("*** illegal move");
      break;
  }
  return kind;
}

namespace {

// The request's virtual library and the maps of it and its physical
// library, copied under the Lock (MODE SENSE and a unit attention rewrite
// them under it).
struct MoveContext {
  ParentLibrary parent;
  TesseraDeviceInfo vl{};
  TesseraDeviceInfo p{};
  std::optional<std::uint16_t> cleaning_slot;
};

// Fills *context; false (the request answered) when there is no library.
bool LoadContext(EmulatorState& state, PassThroughRequest& request, const char* handler,
                 MoveContext* context) {
  if (!FindParentOrFail(state, request, handler, &context->parent)) return false;
  ParentLibrary& parent = context->parent;
  platform::CriticalSectionLock hold(parent.run_time->Lock);
  EnsureElementMaps(state, parent);
  context->p = *parent.entry;
  if (FindVirtualLibraryByParent(state, context->p.DeviceNumber, request.path_id(),
                                 request.target_id(), request.lun(), &context->vl) != 0) {
    ConvertErrorToSense(state, handler, Absl{}, true, request);
    request.set_scsi_status(kStatusCheckCondition);
    return false;
  }
  if (HasCleaningSlot(context->p)) context->cleaning_slot = PhysicalCleaningSlot(context->p);
  return true;
}

// What a move does with the shared cleaning cartridge.
enum class CleaningStep {
  kNone,            // nothing: a data cartridge, or no cleaning slot
  kLoad,            // from its slot into a drive: waits for the cartridge
  kLoadFromMail,    // from a mail slot into a drive
  kReturn,          // from the drive it was loaded into back to its slot
  kReturnFromMail,  // from a mail slot back to its slot
  kIntoSlot,        // found elsewhere (a drive it was not loaded into) into its slot
  kExport,          // from its slot to a mail slot
  kMailToMail,      // from one mail slot to another
};

struct CleaningPlan {
  CleaningStep step = CleaningStep::kNone;
  std::optional<FixedSense> refusal;  // set: refused with this sense
};

CleaningPlan Step(CleaningStep step) { return {step, std::nullopt}; }

CleaningPlan Refused(int ldn, const char* why, const FixedSense& sense) {
  TraceLog("*** LDN:%d %s", ldn, why);
  return {CleaningStep::kNone, sense};
}

// The cleaning cartridge's part in the move from `from` to `to`, looked at
// on the library as it stands: only the cleaning cartridge enters its slot,
// from wherever it legitimately went (the drive it was loaded into, a mail
// slot); it leaves that drive only for its slot and never goes into an
// ordinary slot.
CleaningPlan PlanCleaning(EmulatorState& state, const MoveContext& context,
                          const VirtualElement& from, const VirtualElement& to)
    REQUIRES(context.parent.run_time->Lock) {
  if (!context.cleaning_slot) return {};
  const ParentLibrary& parent = context.parent;
  const DeviceRunTime& rt = *parent.run_time;
  const int ldn = context.vl.DeviceNumber;
  const std::uint16_t slot = *context.cleaning_slot;
  const std::uint16_t source = from.PhysicalAddress;
  const bool from_cleaning_drive = from.Type == kElementTypeDrive && rt.CleaningDrive == source;

  if (to.PhysicalAddress == slot) {
    if (from_cleaning_drive) {
      TraceLog("*** LDN:%d Moving cleaning tape from drive", ldn);
      return Step(CleaningStep::kReturn);
    }
    const std::optional<ElementReport> in_slot =
        ReadElement(state, parent, kElementTypeStorage, slot);
    if (in_slot && in_slot->full) {
      return Refused(ldn, "The cleaning slot is full.", DestinationFullSense());
    }
    switch (CartridgeAt(state, parent, from.Type, source)) {
      case Cartridge::kNone:
        return Refused(ldn, "Nothing to move to the cleaning slot.", SourceEmptySense());
      case Cartridge::kData:
        return Refused(ldn, "Only the cleaning cartridge goes to the cleaning slot",
                       InvalidElementAddressSense());
      case Cartridge::kCleaning:
        break;
    }
    if (rt.CleaningDrive) {
      // The shared cartridge is in a drive and must find its slot free.
      return Refused(ldn, "A second cleaning cartridge goes nowhere near the cleaning slot.",
                     InvalidElementAddressSense());
    }
    if (from.Type == kElementTypeImportExport) {
      TraceLog("*** LDN:%d Moving cleaning tape from mail slot", ldn);
      return Step(CleaningStep::kReturnFromMail);
    }
    TraceLog("*** LDN:%d Moving cleaning tape back to its slot", ldn);
    return Step(CleaningStep::kIntoSlot);
  }
  if (from_cleaning_drive) {
    return Refused(ldn, "The cleaning tape leaves its drive only for the cleaning slot",
                   InvalidElementAddressSense());
  }
  if (source == slot) {
    if (to.Type == kElementTypeImportExport) {
      TraceLog("*** LDN:%d Moving cleaning tape to mail slot", ldn);
      return Step(CleaningStep::kExport);
    }
    if (to.Type != kElementTypeDrive) {
      return Refused(ldn, "The cleaning tape goes only to a drive or a mail slot",
                     InvalidElementAddressSense());
    }
    if (!rt.CleaningDrive) {
      // Not in a drive: either in its slot or not in the library at all,
      // and then no wait would bring it.
      const std::optional<ElementReport> in_slot =
          ReadElement(state, parent, kElementTypeStorage, slot);
      if (in_slot && !in_slot->full) {
        return Refused(ldn, "The cleaning slot is empty.", SourceEmptySense());
      }
    }
    return Step(CleaningStep::kLoad);
  }
  // Anything can come in through a mail slot: what is in it is looked at.
  if (from.Type == kElementTypeImportExport &&
      CartridgeAt(state, parent, from.Type, source) == Cartridge::kCleaning) {
    switch (to.Type) {
      case kElementTypeDrive:
        if (rt.CleaningDrive) {
          return Refused(ldn, "A drive holds the cleaning tape already.",
                         InvalidElementAddressSense());
        }
        TraceLog("*** LDN:%d Moving cleaning tape from mail slot to drive", ldn);
        return Step(CleaningStep::kLoadFromMail);
      case kElementTypeImportExport:
        return Step(CleaningStep::kMailToMail);
      default:
        return Refused(ldn, "The cleaning tape never goes to an ordinary slot",
                       InvalidElementAddressSense());
    }
  }
  return {};
}

// The move itself, traced; its outcome written into the request.
std::uint32_t SendMove(EmulatorState& state, PassThroughRequest& request, const MoveContext& context,
                       std::uint16_t transport, std::uint16_t source, std::uint16_t destination)
    REQUIRES(context.parent.run_time->Lock) {
  // EEPOS (byte 10, bits 1-2): what the mail slot's tray does after the move.
  const std::uint8_t eepos = request.cdb()[10] & kEeposBits;
  const ParentLibrary& parent = context.parent;
  const Absl& a = parent.absl;
  TraceLog("*** LDN:%d Calling Raw SCSI Move Medium for ABSL [ %d,%d,%d,%d ]",
           context.p.DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun);
  TraceLog("*** TEA = %x SEA = %x DEA = %x", transport, source, destination);
  TraceLog("*** TEA = %d SEA = %d DEA = %d", transport, source, destination);
  std::uint32_t result;
  if (eepos == 0) {
    result = parent.changer->MoveMedium(a, transport, source, destination);
  } else {
    std::uint8_t cdb[12] = {0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, eepos, 0};
    PutU16(cdb + 2, transport);
    PutU16(cdb + 4, source);
    PutU16(cdb + 6, destination);
    result = parent.changer->Execute(a, cdb, PhysicalChanger::Direction::kNone, {}, nullptr);
  }
  FinishRawCommand(state, request, kHandler, parent, result);
  TraceReturned(kHandler, request, result);
  return result;
}

// Where the cleaning cartridge is after a move that succeeded.
void FollowCleaningCartridge(DeviceRunTime& rt, CleaningStep step, std::uint16_t destination)
    REQUIRES(rt.Lock) {
  switch (step) {
    case CleaningStep::kLoad:
    case CleaningStep::kLoadFromMail:
      rt.CleaningDrive = destination;
      rt.CleaningMailSlot.reset();
      break;
    case CleaningStep::kReturn:
      rt.CleaningDrive.reset();
      break;
    case CleaningStep::kReturnFromMail:
    case CleaningStep::kIntoSlot:
      rt.CleaningMailSlot.reset();
      break;
    case CleaningStep::kExport:
    case CleaningStep::kMailToMail:
      rt.CleaningMailSlot = destination;
      break;
    case CleaningStep::kNone:
      break;
  }
}

// The moment a load of the cleaning cartridge stops waiting for it: after
// 15 minutes, or before its host stops waiting for the answer.
std::chrono::steady_clock::time_point CleaningWaitEnd(const PassThroughRequest& request) {
  auto end = std::chrono::steady_clock::now() + platform::ScaledWait(kCleaningWaitMs);
  if (const auto answer_by = request.AnswerBy()) end = std::min(end, *answer_by);
  return end;
}

}  // namespace

std::uint32_t MoveMedium(EmulatorState& state, PassThroughRequest& request) {
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  MoveContext context;
  if (!LoadContext(state, request, kHandler, &context)) return 1;
  const ParentLibrary& parent = context.parent;
  const TesseraDeviceInfo& vl = context.vl;
  const TesseraDeviceInfo& p = context.p;

  const std::uint8_t* cdb = request.cdb();
  const std::uint16_t transport = GetU16(cdb + 2);
  const std::uint16_t virtual_source = GetU16(cdb + 4);
  const std::uint16_t virtual_destination = GetU16(cdb + 6);
  // The raw operation cannot turn a cartridge over.
  if ((cdb[10] & 0x01) != 0) return Refuse(request, kHandler, InvalidFieldInCdbSense());
  const std::uint32_t kind = DecodeTapeMovement(vl, virtual_source, virtual_destination);
  const auto from = FindVirtualElement(vl, p, virtual_source);
  const auto to = FindVirtualElement(vl, p, virtual_destination);
  if (kind == kIllegalMove || !from || !to) {
    return Refuse(request, kHandler, InvalidElementAddressSense());
  }
  const std::uint16_t source = from->PhysicalAddress;
  const std::uint16_t destination = to->PhysicalAddress;
  const int vl_ldn = vl.DeviceNumber;
  if (from->Type == kElementTypeDrive || to->Type == kElementTypeDrive) {
    const DriveTranslation t = TranslateDrive(
        vl, p, from->Type == kElementTypeDrive ? virtual_source : virtual_destination);
    TraceLog("*** Offset: %d, LDN: %d, Old DEA: %x, Parent DEA: %x New SEA: %x DEA: %x", t.Offset,
             t.Ldn, vl.MapDea, p.MapDea, source, destination);
  }

  DeviceRunTime& rt = *parent.run_time;
  platform::Semaphore* semaphore = rt.CleaningSemaphore.get();
  CleaningCartridgeLoad cleaning_load;
  CleaningPlan plan;
  std::uint32_t result = 0;
  {
    // The look at the library and the move under one hold: no other move
    // may change what was looked at before this one is sent.
    platform::CriticalSectionLock hold(rt.Lock);
    plan = PlanCleaning(state, context, *from, *to);
    if (plan.refusal) return Refuse(request, kHandler, *plan.refusal);
    // After the cleaning-slot rules, which refuse what may never go there
    // whoever owns it.
    if (const auto refusal = MailSlotRefusal(state, parent, vl.DeviceNumber, *from, *to)) {
      return Refuse(request, kHandler, *refusal);
    }
    if (plan.step == CleaningStep::kLoadFromMail && semaphore != nullptr) {
      // No drive holds the cartridge, so no load has it either.
      if (semaphore->Wait(0) != WAIT_OBJECT_0) {
        return Refuse(request, kHandler, OperationInProgressSense());
      }
      cleaning_load.Taken(semaphore);
    }
    if (plan.step != CleaningStep::kLoad) {
      result = SendMove(state, request, context, transport, source, destination);
      if (result == 0) {
        FollowCleaningCartridge(rt, plan.step, destination);
        FollowMailSlots(rt, vl.DeviceNumber, *from, *to);
      }
    }
  }

  if (plan.step == CleaningStep::kLoad) {
    if (semaphore != nullptr) {
      DWORD wait;
      {
        // The virtual library's questions are answered while this waits;
        // its place before its later moves is kept by its command queue.
        LibraryLockReleased unlocked(request);
        wait = semaphore->WaitUntil(CleaningWaitEnd(request));
      }
      if (wait != WAIT_OBJECT_0) {
        TraceLog("*** LDN:%d Cleaning tape time-out or wait failed with error %d", vl_ldn,
                 static_cast<int>(ERROR_SEM_TIMEOUT));
        return Refuse(request, kHandler, OperationInProgressSense());
      }
      cleaning_load.Taken(semaphore);
      // Free only when the host has stopped waiting: nothing is done for it.
      if (const auto answer_by = request.AnswerBy();
          answer_by && std::chrono::steady_clock::now() >= *answer_by) {
        TraceLog("*** LDN:%d Cleaning tape free after the host's time-out; not moved.", vl_ldn);
        return Refuse(request, kHandler, OperationInProgressSense());
      }
    }
    TraceLog("*** LDN:%d Moving cleaning tape to drive", vl_ldn);
    platform::CriticalSectionLock hold(rt.Lock);
    result = SendMove(state, request, context, transport, source, destination);
    if (result == 0) FollowCleaningCartridge(rt, plan.step, destination);
  }
  if (result == 0) cleaning_load.Loaded();

  // Given back once, by the move that brought the cartridge back.
  if (result == 0 && plan.step == CleaningStep::kReturn && semaphore != nullptr) {
    TraceLog("*** LDN:%d Release cleaning tape.", vl_ldn);
    semaphore->Release(1);
  }
  return result;
}

std::uint32_t ExchangeMedium(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kExchange = "ExchangeMedium";
  request.set_scsi_status(kStatusGood);
  TraceCalling(kExchange, request);
  MoveContext context;
  if (!LoadContext(state, request, kExchange, &context)) return 1;
  const ParentLibrary& parent = context.parent;
  std::array<std::uint8_t, 12> cdb{};
  std::copy_n(request.cdb(), cdb.size(), cdb.begin());
  platform::CriticalSectionLock hold(parent.run_time->Lock);
  // Source, first and second destination.
  for (const std::size_t at : {std::size_t{4}, std::size_t{6}, std::size_t{8}}) {
    const auto e = FindVirtualElement(context.vl, context.p, GetU16(&cdb[at]));
    bool cleaning = false;
    if (e) {
      const bool in_its_drive =
          e->Type == kElementTypeDrive && parent.run_time->CleaningDrive == e->PhysicalAddress;
      cleaning = (context.cleaning_slot && e->PhysicalAddress == *context.cleaning_slot) ||
                 in_its_drive ||
                 (context.cleaning_slot && e->Type == kElementTypeImportExport &&
                  CartridgeAt(state, parent, e->Type, e->PhysicalAddress) == Cartridge::kCleaning);
    }
    if (!e || e->Type == kElementTypePicker || cleaning) {
      // The shared cleaning cartridge moves only by MOVE MEDIUM.
      return Refuse(request, kExchange, InvalidElementAddressSense());
    }
    if (e->Type == kElementTypeImportExport) {
      const auto report = ReadElement(state, parent, e->Type, e->PhysicalAddress);
      const auto owner =
          report ? MailSlotOwner(state, parent, e->PhysicalAddress, *report) : std::nullopt;
      if (owner && *owner != context.vl.DeviceNumber) {
        return Refuse(request, kExchange, ElementNotAccessibleSense());
      }
    }
    PutU16(&cdb[at], e->PhysicalAddress);
  }
  const Absl& a = parent.absl;
  TraceLog(
      "*** LDN:%d Calling Raw Exchange Medium for ABSL [ %d,%d,%d,%d ] SEA = %x FDEA = %x SDEA = "
      "%x",
      context.p.DeviceNumber, a.Board, a.Bus, a.ScsiId, a.Lun, GetU16(&cdb[4]), GetU16(&cdb[6]),
      GetU16(&cdb[8]));
  const std::uint32_t result =
      parent.changer->Execute(a, cdb, PhysicalChanger::Direction::kNone, {}, nullptr);
  FinishRawCommand(state, request, kExchange, parent, result);
  TraceReturned(kExchange, request, result);
  return result;
}

}  // namespace tessera::emulation
