// The emulator's state: CHGEMU's one device table and what the request path
// needs beside it.
//
// The process has one EmulatorState (ChgemuState); the start-up fills it, the
// request entry reads it. Tests and the fuzz target make states of their own
// and hand them to the entry's inner function.
//
// What the start-up provides before the first request can arrive: the table,
// InitializeDeviceLocks, Changer (NewCdbxferChanger), the adapter blocks and
// the port configuration, each virtual library's AdapterUid; and RunState 3.
// The close deletes the locks (DeleteDeviceLocks) only after the port is
// released.
//
// The stored TesseraDeviceInfo bytes of Lock, Mutex and CleaningSemaphore stay
// zero: the run-time objects live in RunTime, one DeviceRunTime per table
// entry, indexed like the table.
//
// Thread safety: after start-up the request threads read the table without a
// lock, except the element map fields (MapPickers to MapDea) and MinDrives /
// MaxDrives, which MODE SENSE rewrites. Those fields of a physical library and
// of all its virtual libraries are read and written only while holding the
// physical library's Lock. RunState is atomic. Everything else is written
// only by the start-up and the close, which do not overlap the request path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_store/device_info.h"
#include "emulation/command_queue.h"
#include "emulation/physical_changer.h"
#include "platform/ntddscsi.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "port_client/remote_device_port_config.h"
#include "port_driver/remote_device_port.h"

namespace tessera::emulation {

// SCSI commands are carried out only in this run state.
inline constexpr std::uint32_t kRunStateActive = 3;

// How many bytes of the adapter bus information the entry hands out.
inline constexpr std::size_t kInquiryDataAnswerSize = kAdapterBusInfoSize;

// A virtual library's state-changing commands that may be in its queue at
// once, running or waiting: one fewer than the workers the driver gives a
// changer, so its questions always find one. A command beyond them is
// answered BUSY.
inline constexpr std::size_t kQueuedCommandsPerLibrary = rdp::kRequestsPerTarget - 1;

// How long a worker that finds a physical library's Lock held spins before
// it sleeps: a few commands of a fast library.
inline constexpr std::chrono::microseconds kPhysicalLockSpin{50};

// Run-time objects of one table entry.
struct DeviceRunTime {
  // Held around each command to the physical library and its sense fetch;
  // shared by all virtual libraries of that physical library, so often
  // wanted by several workers at once: a waiter spins for about one fast
  // command before it sleeps, so that the library is not left idle while a
  // sleeper is woken.
  platform::CriticalSection Lock{kPhysicalLockSpin};
  // Count 1, maximum 1: free while the cleaning cartridge is in its slot.
  // Null until the start-up makes it.
  std::unique_ptr<platform::Semaphore> CleaningSemaphore;

  // Of a physical library. Counts the library's unit attentions (each may
  // have changed its elements): a configuration's element maps of it and
  // its virtual libraries are current when they were read at this count
  // (EmulatorState::MapsReadAt). The physical drive holding the shared
  // cleaning cartridge (the load that took the cleaning semaphore).
  std::uint64_t MapsEpoch GUARDED_BY(Lock) = 1;
  std::optional<std::uint16_t> CleaningDrive GUARDED_BY(Lock);
  // Where else the emulation put the shared cleaning cartridge: the mail
  // slot it was moved to, until it is moved on. See cleaning_cartridge.h.
  std::optional<std::uint16_t> CleaningMailSlot GUARDED_BY(Lock);
  // The volume tag of the cartridge that stood in the cleaning slot at
  // start-up (blank when the library reports none).
  std::string CleaningTag GUARDED_BY(Lock);
  // The mail slots (physical addresses) holding a cartridge a virtual
  // library exported, with that library's device number (mail_slot_owners.h).
  std::map<std::uint16_t, std::uint16_t> MailSlotOwners GUARDED_BY(Lock);
  // The library refused READ ELEMENT STATUS with volume tags (it has no
  // reader for them): it is asked without from then on.
  bool VolumeTagsRefused GUARDED_BY(Lock) = false;

  // The library refused INITIALIZE ELEMENT STATUS WITH RANGE (it has no
  // such command): a virtual library's inventory reads its elements instead.
  bool RangeInitializeRefused GUARDED_BY(Lock) = false;

  // Of a physical library: what its virtual libraries' questions are
  // answered from without waiting for the library (library_answers.h).
  // Taken alone or after Lock, held only to read or write these.
  platform::CriticalSection AnswerLock;
  // The library's INQUIRY answers by (EVPD << 8 | page code), whole.
  std::map<std::uint16_t, std::vector<std::uint8_t>> InquiryAnswers GUARDED_BY(AnswerLock);
  // What the outcome of its last command said of its readiness: nothing
  // yet, ready, or NOT READY with this sense.
  bool ReadinessKnown GUARDED_BY(AnswerLock) = false;
  std::optional<std::array<std::uint8_t, 18>> NotReadySense GUARDED_BY(AnswerLock);

  // Of a virtual library: what its host has not been told yet. Taken after
  // the physical library's Lock, never before it.
  platform::CriticalSection HostLock;
  // A unit attention for the host (fixed-format sense), reported by its next
  // command other than INQUIRY and REQUEST SENSE.
  std::optional<std::array<std::uint8_t, 18>> UnitAttention GUARDED_BY(HostLock);
  // The sense of the host's last failed command when it took no autosense,
  // for REQUEST SENSE; any other command ends it.
  std::optional<std::array<std::uint8_t, 18>> PendingSense GUARDED_BY(HostLock);
  // PREVENT ALLOW MEDIUM REMOVAL of the host.
  bool Prevented GUARDED_BY(HostLock) = false;
  // Its commands that change its elements, in the order they came.
  CommandQueue Commands{kQueuedCommandsPerLibrary};
  // Its requests inside the entry now, and, when a reload changed what the
  // virtual library is, the run-time objects of what it was: its new
  // commands wait while requests of the old one still run (set before the
  // configuration is served, then only read).
  std::atomic<std::uint32_t> Requests{0};
  std::weak_ptr<DeviceRunTime> Before;
};

struct EmulatorState {
  DeviceTable Table;
  std::atomic<std::uint32_t> RunState{0};

  // The adapter description and the port configuration; null until the
  // start-up made them. The port configuration belongs to the port's
  // connection, which outlives a reload: the configurations served one after
  // another on one connection share it. Its AdapterBusInfo, when set, holds
  // at least kInquiryDataAnswerSize bytes.
  std::unique_ptr<IoScsiCapabilities> Capabilities;
  std::unique_ptr<ScsiAdapterBusInfo1> BusInfoTemplate;
  std::shared_ptr<RemoteDevicePortConfig> PortConfig;
  // This configuration's adapter bus information as hosts receive it
  // (IOCTL_SCSI_GET_INQUIRY_DATA); all zero until the start-up made it.
  std::array<std::uint8_t, kInquiryDataAnswerSize> BusInfo{};
  bool HasBusInfo = false;

  // kDeviceTableCapacity entries once InitializeDeviceLocks ran, else empty.
  // A reload shares the objects of what it leaves as it was (a physical
  // library, a virtual library whose definition is unchanged) with the
  // configuration before.
  std::vector<std::shared_ptr<DeviceRunTime>> RunTime;
  // By table entry of a physical library, the MapsEpoch at which this
  // configuration's element maps of it were read (0: never). Read and
  // written under that library's Lock.
  std::vector<std::uint64_t> MapsReadAt;

  // Requests inside the entry, and whether a close has begun: the close
  // waits for the requests to drain before it gives back what they read, and
  // requests that arrive after it began touch nothing.
  std::atomic<std::uint32_t> RequestsInFlight{0};
  std::atomic<bool> Closing{false};

  // Where physical commands go. Null means no physical library is reachable:
  // every command then fails as if its library were missing.
  // Shared by the configurations served one after another.
  std::shared_ptr<PhysicalChanger> Changer;
};

// CHGEMU's served configuration: the one each new request is served with.
// The engine's thread replaces it (a reload, a close); a request keeps the
// one it began with to its end. Made empty on first use.
std::shared_ptr<EmulatorState> ServedChgemuState();
void ServeChgemuState(std::shared_ptr<EmulatorState> state);
// *ServedChgemuState(): for the engine's thread (start-up, close) and tests.
EmulatorState& ChgemuState();

// Gives every table entry its Lock and a CleaningSemaphore (count 1, max 1).
// Replaces any earlier ones; no request may be running.
void InitializeDeviceLocks(EmulatorState& state);

// Deletes the locks and semaphores again; no request may be running.
void DeleteDeviceLocks(EmulatorState& state);

// The run-time objects of entry `index`, or null when it has none.
DeviceRunTime* RunTimeOf(EmulatorState& state, std::uint32_t index);

// Whether `state`'s element maps of the physical library at table entry
// `index` are current; marking them read, or stale (for every
// configuration, after the library's unit attention). Under its Lock.
bool MapsCurrent(const EmulatorState& state, std::uint32_t index);
void MarkMapsRead(EmulatorState& state, std::uint32_t index);
void MarkMapsStale(DeviceRunTime& physical) REQUIRES(physical.Lock);

}  // namespace tessera::emulation
