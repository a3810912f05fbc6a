#include "emulation/move_medium.h"

#include "config_store/trace_log.h"
#include "emulation/command_handler.h"
#include "emulation/convert_error_to_sense.h"
#include "emulation/device_lookup.h"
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
  return {first, static_cast<std::uint16_t>(first + count - 1)};
}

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
  ~CleaningCartridgeLoad() {
    if (semaphore_ != nullptr) semaphore_->Release(1);
  }
  CleaningCartridgeLoad(const CleaningCartridgeLoad&) = delete;
  CleaningCartridgeLoad& operator=(const CleaningCartridgeLoad&) = delete;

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

  std::uint32_t kind = kIllegalMove;
  if (drives.Contains(source)) {
    if (storage.Contains(destination)) kind = kMoveFromDrive;
  } else if (mail.Contains(source)) {
    if (storage.Contains(destination)) kind = kMoveFromMailSlot;
  } else if (storage.Contains(source)) {
    if (drives.Contains(destination)) {
      kind = kMoveToDrive;
    } else if (mail.Contains(destination)) {
      kind = kMoveToMailSlot;
    }
  }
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
    default:
      TraceLog("*** illegal move");
      break;
  }
  return kind;
}

std::uint32_t MoveMedium(EmulatorState& state, PassThroughRequest& request) {
  request.set_scsi_status(kStatusGood);
  TraceCalling(kHandler, request);
  ParentLibrary parent;
  if (!FindParentOrFail(state, request, kHandler, &parent)) return 1;
  const TesseraDeviceInfo& p_entry = *parent.entry;
  platform::CriticalSection& lock = parent.run_time->Lock;

  // Copies of both maps, taken under the Lock that MODE SENSE writes them
  // under; the Lock is not held while waiting for the cleaning cartridge.
  TesseraDeviceInfo vl;
  TesseraDeviceInfo p;
  {
    platform::CriticalSectionLock hold(lock);
    p = p_entry;
    if (FindVirtualLibraryByParent(state, p.DeviceNumber, request.path_id(), request.target_id(),
                                   request.lun(), &vl) != 0) {
      return HardwareError(state, request, 1);
    }
  }
  const std::uint8_t* cdb = request.cdb();
  const std::uint16_t transport = GetU16(cdb + 2);
  std::uint16_t source = GetU16(cdb + 4);
  std::uint16_t destination = GetU16(cdb + 6);
  const std::uint32_t kind = DecodeTapeMovement(vl, source, destination);
  const bool cleaning_slot = HasCleaningSlot(p);
  const int vl_ldn = vl.DeviceNumber;

  platform::Semaphore* semaphore = parent.run_time->CleaningSemaphore.get();
  CleaningCartridgeLoad cleaning_load;
  bool cleaning_returns = false;

  switch (kind) {
    case kMoveToMailSlot:
      if (source == vl.MapEndingSea) {
        if (cleaning_slot) source = PhysicalCleaningSlot(p);
        TraceLog("*** LDN:%d Moving cleaning tape to mail slot", vl_ldn);
      }
      break;
    case kMoveFromMailSlot:
      if (destination == vl.MapEndingSea) {
        if (cleaning_slot) destination = PhysicalCleaningSlot(p);
        TraceLog("*** LDN:%d Moving cleaning tape from mail slot", vl_ldn);
      }
      break;
    case kMoveToDrive: {
      if (source == vl.MapEndingSea && cleaning_slot) {
        source = PhysicalCleaningSlot(p);
        if (semaphore != nullptr) {
          if (semaphore->Wait(kCleaningWaitMs) != WAIT_OBJECT_0) {
            TraceLog("*** LDN:%d Cleaning tape time-out or wait failed with error %d", vl_ldn,
                     static_cast<int>(GetLastError()));
            return HardwareError(state, request, 2);
          }
          cleaning_load.Taken(semaphore);
        }
        TraceLog("*** LDN:%d Moving cleaning tape to drive", vl_ldn);
      }
      const DriveTranslation t = TranslateDrive(vl, p, destination);
      TraceLog("*** Offset: %d, LDN: %d, Old DDEA: %x, Parent DEA: %x New DDEA: %x SEA: %x",
               t.Offset, t.Ldn, vl.MapDea, p.MapDea, t.PhysicalAddress, source);
      destination = t.PhysicalAddress;
      break;
    }
    case kMoveFromDrive: {
      if (destination == vl.MapEndingSea && cleaning_slot) {
        destination = PhysicalCleaningSlot(p);
        cleaning_returns = true;
        TraceLog("*** LDN:%d Moving cleaning tape from drive", vl_ldn);
      }
      const DriveTranslation t = TranslateDrive(vl, p, source);
      TraceLog("*** Offset: %d, LDN: %d, Old DSEA: %x, Parent SEA: %x New DSEA: %x DEA: %x",
               t.Offset, t.Ldn, vl.MapDea, p.MapDea, t.PhysicalAddress, destination);
      source = t.PhysicalAddress;
      break;
    }
    default: {
      platform::CriticalSectionLock hold(lock);
      return HardwareError(state, request, 2);
    }
  }

  std::uint32_t result;
  {
    platform::CriticalSectionLock hold(lock);
    const Absl& a = parent.absl;
    TraceLog("*** LDN:%d Calling Raw SCSI Move Medium for ABSL [ %d,%d,%d,%d ]", p.DeviceNumber,
             a.Board, a.Bus, a.ScsiId, a.Lun);
    TraceLog("*** TEA = %x SEA = %x DEA = %x", transport, source, destination);
    TraceLog("*** TEA = %d SEA = %d DEA = %d", transport, source, destination);
    result = parent.changer->MoveMedium(a, transport, source, destination);
    FinishRawCommand(state, request, kHandler, parent, result);
    TraceReturned(kHandler, request, result);
  }
  if (result == 0) cleaning_load.Loaded();

  if (cleaning_returns && semaphore != nullptr) {
    TraceLog("*** LDN:%d Release cleaning tape.", vl_ldn);
    semaphore->Release(1);
  }
  return result;
}

}  // namespace tessera::emulation
