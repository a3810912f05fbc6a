/*
 * Turns a host's MOVE MEDIUM or EXCHANGE MEDIUM into the command sent to the physical library.
 * LoadContext first copies the element maps and the cleaning state under the Lock; addresses are
 * then checked and translated on those copies, and the Lock is taken again for the raw command.
 * The two commands share LoadContext and the address lookup, but MoveMedium alone moves the
 * cleaning cartridge. For that it uses two things kept per physical library: CleaningDrive,
 * changed under the Lock once a move has succeeded, and CleaningSemaphore, held from the load of
 * the cartridge until its return.
 */
#include "emulation/move_medium.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "config_store/trace_log.h"
#include "emulation/command_handler.h"
#include "emulation/convert_error_to_sense.h"
#include "emulation/device_lookup.h"
#include "emulation/element_map_refresh.h"
#include "emulation/element_status.h"
#include "emulation/virtual_elements.h"
#include "platform/last_error.h"
#include "platform/sync.h"

namespace tessera::emulation {
namespace {

constexpr const char* kHandler = "MoveMedium";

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

// Answers a failure of the handler itself, so an empty Absl is passed and no physical address. The
// result comes back unchanged, which lets the caller report and return in one statement.
std::uint32_t HardwareError(EmulatorState& state, PassThroughRequest& request,
                            std::uint32_t result) {
  ConvertErrorToSense(state, kHandler, Absl{}, true, request);
  request.set_scsi_status(kStatusCheckCondition);
  return result;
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
// them under it), with the drive that holds the cleaning cartridge.
struct MoveContext {
  ParentLibrary parent;
  TesseraDeviceInfo vl{};
  TesseraDeviceInfo p{};
  std::optional<std::uint16_t> cleaning_drive;
  std::optional<std::uint16_t> cleaning_slot;
};

// Fills *context; false (the request answered) when there is no library.
bool LoadContext(EmulatorState& state, PassThroughRequest& request, const char* handler,
                 MoveContext* context) {
  if (!FindParentOrFail(state, request, handler, &context->parent)) return false;
  ParentLibrary& parent = context->parent;
  // The Lock belongs to the physical library, so it can be taken once the parent is known. Holding
  // it from building the maps to the last copy keeps all the fields from the same moment.
  platform::CriticalSectionLock hold(parent.run_time->Lock);
  // Must come before the copies: on the first command the maps may not have been read yet, and the
  // copies would lack them.
  EnsureElementMaps(state, parent);
  context->p = *parent.entry;
  if (FindVirtualLibraryByParent(state, context->p.DeviceNumber, request.path_id(),
                                 request.target_id(), request.lun(), &context->vl) != 0) {
    ConvertErrorToSense(state, handler, Absl{}, true, request);
    request.set_scsi_status(kStatusCheckCondition);
    return false;
  }
  context->cleaning_drive = parent.run_time->CleaningDrive;
  if (HasCleaningSlot(context->p)) context->cleaning_slot = PhysicalCleaningSlot(context->p);
  return true;
}

// Whether the physical storage element at `address` holds a cartridge;
// nothing when the library does not say.
std::optional<bool> StorageElementFull(EmulatorState& state, const ParentLibrary& parent,
                                       std::uint16_t address) REQUIRES(parent.run_time->Lock) {
  std::vector<std::uint8_t> answer(kElementStatusHeaderSize + kElementPageHeaderSize + 512, 0);
  const std::uint32_t result =
      parent.changer->ReadElementStatus(parent.absl, kElementTypeStorage, 0, address, 1, answer);
  if (result != 0) {
    // The host did not ask for this status, so its failure is noted and not put in the answer; the
    // caller decides what an unknown slot means.
    NoteUnreportedFailure(state, parent);
    return std::nullopt;
  }
  for (const ElementStatusPage& page : ParseElementStatus(answer)) {
    for (std::size_t i = 0; i < page.count(); ++i) {
      const auto d = page.descriptor(i);
      // Bytes 0 and 1 of a descriptor are the element address, and bit 0 of byte 2 is the Full
      // flag. The address is compared so that the flag of another element is not taken for this
      // one's.
      if (GetU16(d.data()) == address) return (d[2] & 0x01) != 0;
    }
  }
  return std::nullopt;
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
  // Both lookups must have succeeded before from and to are dereferenced below. The kind comes
  // from the address ranges alone; the physical address comes from the lookup.
  if (kind == kIllegalMove || !from || !to) {
    return Refuse(request, kHandler, InvalidElementAddressSense());
  }
  // From here on the physical addresses count, because the cleaning slot and drive are known by
  // those. Two virtual libraries may call the shared slot 0x25 and 0x29, and both arrive at 0x29.
  const std::uint16_t source = from->PhysicalAddress;
  const std::uint16_t destination = to->PhysicalAddress;
  const int vl_ldn = vl.DeviceNumber;
  const auto& cleaning_slot = context.cleaning_slot;
  const bool from_cleaning_drive =
      from->Type == kElementTypeDrive && context.cleaning_drive == source;

  platform::Semaphore* semaphore = parent.run_time->CleaningSemaphore.get();
  CleaningCartridgeLoad cleaning_load;
  bool cleaning_returns = false;
  bool cleaning_loads = false;

  if (cleaning_slot && destination == *cleaning_slot) {
    // The shared slot holds the cleaning cartridge only: it comes back from
    // the drive it was loaded into, or, when it is nowhere in the library,
    // an administrator puts a new one in through a mail slot.
    if (from_cleaning_drive) {
      cleaning_returns = true;
      TraceLog("*** LDN:%d Moving cleaning tape from drive", vl_ldn);
    } else {
      platform::CriticalSectionLock hold(parent.run_time->Lock);
      const std::optional<bool> full = StorageElementFull(state, parent, *cleaning_slot);
      // Fullness is tested first, so a full slot gets DESTINATION FULL even when the source is
      // wrong as well. An unknown slot counts as not full: the checks that follow still apply, and
      // then the library decides.
      if (full.value_or(false)) return Refuse(request, kHandler, DestinationFullSense());
      if (from->Type != kElementTypeImportExport || context.cleaning_drive) {
        TraceLog("*** LDN:%d Only the cleaning cartridge goes to the cleaning slot", vl_ldn);
        return Refuse(request, kHandler, InvalidElementAddressSense());
      }
      TraceLog("*** LDN:%d Moving cleaning tape from mail slot", vl_ldn);
    }
  } else if (from_cleaning_drive) {
    TraceLog("*** LDN:%d The cleaning tape leaves its drive only for the cleaning slot", vl_ldn);
    return Refuse(request, kHandler, InvalidElementAddressSense());
  } else if (cleaning_slot && source == *cleaning_slot) {
    if (to->Type == kElementTypeImportExport) {
      TraceLog("*** LDN:%d Moving cleaning tape to mail slot", vl_ldn);
    } else if (to->Type != kElementTypeDrive) {
      TraceLog("*** LDN:%d The cleaning tape goes only to a drive or a mail slot", vl_ldn);
      return Refuse(request, kHandler, InvalidElementAddressSense());
    } else {
      if (!context.cleaning_drive) {
        // Not in a drive: either in its slot or not in the library at all,
        // and then no wait would bring it.
        platform::CriticalSectionLock hold(parent.run_time->Lock);
        // An unknown slot counts as full here, so the load goes on to the semaphore. The Lock ends
        // with this block, before the wait: the move that returns the cartridge needs it, and a
        // waiter holding it would block the very move it waits for.
        if (!StorageElementFull(state, parent, *cleaning_slot).value_or(true)) {
          return Refuse(request, kHandler, SourceEmptySense());
        }
      }
      if (semaphore != nullptr) {
        if (semaphore->Wait(kCleaningWaitMs) != WAIT_OBJECT_0) {
          TraceLog("*** LDN:%d Cleaning tape time-out or wait failed with error %d", vl_ldn,
                   static_cast<int>(GetLastError()));
          return HardwareError(state, request, 2);
        }
        cleaning_load.Taken(semaphore);
      }
      // Set whether or not there was a semaphore to take, so CleaningDrive is recorded in both
      // cases.
      cleaning_loads = true;
      TraceLog("*** LDN:%d Moving cleaning tape to drive", vl_ldn);
    }
  }
  // For the trace alone: the addresses to send are already in source and destination. In a move
  // between two drives it is the source drive that is translated here.
  if (from->Type == kElementTypeDrive || to->Type == kElementTypeDrive) {
    const DriveTranslation t = TranslateDrive(
        vl, p, from->Type == kElementTypeDrive ? virtual_source : virtual_destination);
    TraceLog("*** Offset: %d, LDN: %d, Old DEA: %x, Parent DEA: %x New SEA: %x DEA: %x", t.Offset,
             t.Ldn, vl.MapDea, p.MapDea, source, destination);
  }

  std::uint32_t result;
  {
    // One hold covers the raw command, its sense and the CleaningDrive update, so another request
    // under the Lock cannot find the cartridge moved and CleaningDrive still old.
    platform::CriticalSectionLock hold(parent.run_time->Lock);
    const Absl& a = parent.absl;
    TraceLog("*** LDN:%d Calling Raw SCSI Move Medium for ABSL [ %d,%d,%d,%d ]", p.DeviceNumber,
             a.Board, a.Bus, a.ScsiId, a.Lun);
    TraceLog("*** TEA = %x SEA = %x DEA = %x", transport, source, destination);
    TraceLog("*** TEA = %d SEA = %d DEA = %d", transport, source, destination);
    result = parent.changer->MoveMedium(a, transport, source, destination);
    FinishRawCommand(state, request, kHandler, parent, result);
    TraceReturned(kHandler, request, result);
    if (result == 0 && cleaning_loads) parent.run_time->CleaningDrive = destination;
    if (result == 0 && cleaning_returns) parent.run_time->CleaningDrive.reset();
  }
  if (result == 0) cleaning_load.Loaded();

  // Given back once, by the move that brought the cartridge back.
  if (result == 0 && cleaning_returns && semaphore != nullptr) {
    TraceLog("*** LDN:%d Release cleaning tape.", vl_ldn);
    // This count was taken by an earlier load, perhaps one of another virtual library. It is
    // released after CleaningDrive was cleared; the other way round, this move could wipe the
    // drive recorded by the load it woke.
    semaphore->Release(1);
  }
  return result;
}

// The CDB is copied and its three addresses are rewritten in place, so the remaining bytes reach
// the library as the host sent them. No semaphore is involved, as elements tied to the cleaning
// cartridge are turned away.
std::uint32_t ExchangeMedium(EmulatorState& state, PassThroughRequest& request) {
  constexpr const char* kExchange = "ExchangeMedium";
  request.set_scsi_status(kStatusGood);
  TraceCalling(kExchange, request);
  MoveContext context;
  if (!LoadContext(state, request, kExchange, &context)) return 1;
  const ParentLibrary& parent = context.parent;
  std::array<std::uint8_t, 12> cdb{};
  std::copy_n(request.cdb(), cdb.size(), cdb.begin());
  // Source, first and second destination.
  for (const std::size_t at : {std::size_t{4}, std::size_t{6}, std::size_t{8}}) {
    const auto e = FindVirtualElement(context.vl, context.p, GetU16(&cdb[at]));
    const bool cleaning =
        e && ((context.cleaning_slot && e->PhysicalAddress == *context.cleaning_slot) ||
              (e->Type == kElementTypeDrive && context.cleaning_drive == e->PhysicalAddress));
    if (!e || e->Type == kElementTypePicker || cleaning) {
      // The shared cleaning cartridge moves only by MOVE MEDIUM.
      return Refuse(request, kExchange, InvalidElementAddressSense());
    }
    PutU16(&cdb[at], e->PhysicalAddress);
  }
  platform::CriticalSectionLock hold(parent.run_time->Lock);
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
