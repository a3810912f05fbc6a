/*
 * Takes the emulation from a stored configuration to a connected port and back. Initialize fills
 * the table and its run-time objects, then enters a chain in which each step calls the next:
 * adapter description, driver and port object, port configuration, connection. The connection
 * comes last because requests can arrive from then on. A nonzero status from a step ends the
 * chain. Close goes the other way, port first and memory last, and knows by a null PortConfig that
 * a state was only loaded.
 */
#include "emulation/emulator_startup.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "config_store/configuration_load.h"
#include "config_store/library_count.h"
#include "config_store/trace_log.h"
#include "config_store/virtual_adapter_board.h"
#include "emulation/adapter_description.h"
#include "emulation/element_map_refresh.h"
#include "emulation/request_entry.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "port_client/port_service.h"
#include "port_client/portlink.h"

namespace tessera::emulation {
namespace {

constexpr DWORD kErrorServiceStarting = 997;  // ERROR_IO_PENDING: accepted as started
constexpr DWORD kNotEnoughMemory = 487;
constexpr DWORD kDriverNotInstalled = 1217;
constexpr DWORD kServiceNotStopped = 1219;
constexpr DWORD kServiceNotStarted = 1221;
constexpr DWORD kPortNotCreated = 1222;

// Starts the driver service; a service that runs already, or is starting,
// counts as started.
bool LoadDriver() {
  TraceLog("*** Load the remote device port driver.");
  if (RDCLoadRemoteDevicePort()) return true;
  DWORD error = GetLastError();
  if (error == ERROR_SERVICE_ALREADY_RUNNING || error == kErrorServiceStarting) return true;
  TraceLog("*** Error loading the driver %d", static_cast<int>(error));
  return false;
}

// Stops new requests from touching the state and waits, as long as the
// disconnect gives the workers, for those inside the entry. True when none
// is left.
bool WaitForRequestsToEnd(EmulatorState& state) {
  // Set before the first look at the count: requests that come later leave the state alone, so the
  // wait is for those already inside.
  state.Closing = true;
  // At most 200 sleeps of 10 ms: the count is looked at once more when waited reaches 2000, and
  // only then is the wait given up.
  for (int waited = 0; state.RequestsInFlight.load() != 0; waited += 10) {
    if (waited >= 2000) return false;
    platform::Sleep(10);
  }
  return true;
}

}  // namespace

// Fills the table alone and leaves RunTime, Changer and PortConfig as they are, so Close of a
// fresh state has just the table to empty. A library count of zero gives 1 before any
// configuration is loaded.
DWORD LoadOnly(EmulatorState& state) {
  LibraryTraceWriter().Initialize();
  state.Table = DeviceTable{};
  std::uint16_t libraries = 0;
  CountLibraries(&libraries);
  if (libraries == 0) return 1;
  return LoadConfiguration(&state.Table);
}

DWORD Initialize(EmulatorState& state) {
  LibraryTraceWriter().Initialize();
  // A state that went through WaitForRequestsToEnd still has Closing set; without this, its
  // requests would touch nothing after a new start.
  state.Closing = false;
  state.Table = DeviceTable{};
  state.RunState = kRunStateActive;
  TraceLog("*** checking for virtual library.");

  std::uint16_t libraries = 0;
  CountLibraries(&libraries);
  if (libraries == 0) {
    TraceLog("*** No Library(ies) are virtualised.");
    return 1;
  }
  TraceLog("*** %d libraries are virtualised.", libraries);

  DWORD status = LoadConfiguration(&state.Table);
  if (status != 0) {
    TraceLog("*** Initializing failed reading device info. EC %d", static_cast<int>(status));
    return status;
  }
  TraceLog("*** Found %d devices of which %d are virtual libraries",
           static_cast<int>(state.Table.NumberOfDevices),
           static_cast<int>(state.Table.NumberOfVirtualDevices));
  // A table without virtual libraries is a success: no locks, changer or port are made, and Close
  // returns at once on the same count.
  if (state.Table.NumberOfVirtualDevices == 0) return 0;

  // A changer already there is kept, such as the one Close hands on to the empty state it serves.
  // The changer, the locks and the prepared libraries must all be ready before
  // InitializePortInterface connects the port.
  if (!state.Changer) state.Changer = NewCdbxferChanger();
  InitializeDeviceLocks(state);
  PrepareVirtualLibraries(state);
  return InitializePortInterface(state);
}

DWORD InitializePortInterface(EmulatorState& state) {
  TraceLog("*** Initialize port driver interface module.");
  // The nothrow form gives null instead of an exception, so running out of memory becomes a
  // status. Once this is set, Close no longer takes the state for one that was only loaded.
  state.PortConfig.reset(new (std::nothrow) RemoteDevicePortConfig{});
  if (!state.PortConfig) {
    TraceLog("*** Unable to allocate memory for port config");
    return kNotEnoughMemory;
  }
  std::uint8_t* bus_info = nullptr;
  DWORD status = BuildAdapterDescription(&state.Capabilities, &state.BusInfoTemplate, &bus_info);
  if (status != 0) return status;
  state.PortConfig->AdapterBusInfo = bus_info;

  status = AttachDevicesToPort(state);
  if (status != 0) {
    TraceLog("*** Unable to attach devices to port");
    return status;
  }
  return 0;
}

DWORD AttachDevicesToPort(EmulatorState& state) {
  TraceLog("*** Attaching devices to port.");
  DeviceTable& table = state.Table;
  if (table.NumberOfVirtualDevices == 0) {
    TraceLog("*** Unable to find virtual libraries. Adapter not created.");
    return 0;
  }
  if (!InstallRemoteDevicePortDriver()) {
    TraceLog("*** Remote device port driver could not be installed.");
    return kDriverNotInstalled;
  }
  DWORD key = 0;
  DWORD status = CreateAdapter(state.BusInfoTemplate.get(), 1, table.NumberOfVirtualDevices, &key);
  if (status != 0) {
    TraceLog("*** Failed to create adapter %d", static_cast<int>(status));
    return 1;
  }
  SetAdapterUid(key, kAdapterUid);

  if (!LoadDriver()) return kServiceNotStarted;

  TraceLog("*** Create the remote device port object.");
  // True means the object is new, which calls for the driver restart below; with
  // ERROR_ALREADY_EXISTS it was there before, and the running driver is used as it is.
  if (RDCCreateRemoteDevicePortObject(kAdapterUid)) {
    // A new port object becomes usable only after the driver restarts.
    TraceLog("*** Un-loading the remote device port object");
    if (!RDCUnLoadRemoteDevicePort()) {
      TraceLog("*** Could not Un-loading the remote device port object");
      return kServiceNotStopped;
    }
    if (!LoadDriver()) return kServiceNotStarted;
    TraceLog("*** Waiting for driver object to load");
    // At most the fixed 5000 ms, over as soon as the object has loaded; one
    // that has not by then is the connect's to find, as before.
    RDCWaitForRemoteDevicePortObject(kAdapterUid, 5000);
  } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
    TraceLog("*** Driver already created. Connecting the library to adapter.");
  } else {
    TraceLog("*** Error Creating the port object %d", static_cast<int>(GetLastError()));
    return kPortNotCreated;
  }

  // Only virtual entries become changers: with one physical library and two virtual ones,
  // CreateChanger runs twice. This comes before CreatePortConfiguration, which counts the
  // adapter's devices and fails on zero.
  for (std::uint32_t i = 0; i < table.NumberOfDevices; ++i) {
    TesseraDeviceInfo& entry = table.Devices[i];
    if (entry.VirtualState != kVirtualStateVirtual) continue;
    char uid[32] = {};
    GetAdapterUid(key, uid);
    CreateChanger(key, entry.ScsiId, std::span<const char>(entry.Description));
    TraceLog("*** Saving %.32s as UID for virtual library %d", uid, static_cast<int>(i));
    std::memcpy(entry.AdapterUid, uid, sizeof entry.AdapterUid);
  }

  status = CreatePortConfiguration(state, key);
  if (status != 0) {
    TraceLog("*** Failed to set port config data %d", static_cast<int>(status));
    return 1;
  }
  return 0;
}

DWORD CreatePortConfiguration(EmulatorState& state, DWORD key) {
  if (key == 0) return ERROR_INVALID_HANDLE;
  TraceLog("*** Creating port configuration information");
  WORD count = 0;
  if (GetDevicesOnAdapter(key, &count) != 0 || count == 0) return 1;
  state.PortConfig->DevicesControlled = count;
  TraceLog("*** Number of devices controlled are %d", count);
  // The connection reads this configuration's own copy of the adapter bus
  // information: a reload makes the next one's beside it.
  if (state.PortConfig->AdapterBusInfo != nullptr) {
    std::memcpy(state.BusInfo.data(), state.PortConfig->AdapterBusInfo, state.BusInfo.size());
    state.HasBusInfo = true;
    // From here the port configuration points into this state, which must therefore live as long
    // as the port may read the bus information.
    state.PortConfig->AdapterBusInfo = state.BusInfo.data();
  }
  state.PortConfig->DosDeviceName[0] = '\0';
  state.PortConfig->RequestCallback = &CHGEMUConvertDriverBufferToIOCTL;
  return ConnectDevicesToAdapter(state, key);
}

DWORD ConnectDevicesToAdapter(EmulatorState& state, DWORD key) {
  if (key == 0) return ERROR_INVALID_HANDLE;
  RemoteDevicePortConfig& config = *state.PortConfig;
  char uid[32] = {};
  GetAdapterUid(key, uid);
  std::memcpy(config.Uid, uid, sizeof config.Uid);
  TraceLog("*** Connecting devices to adapter.");

  // A failed registration is not reported: it is tried twice with 4 s after each failure, so up to
  // 8 s pass, and the connect that follows decides.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TraceLog("*** Registering process with driver.");
    if (RDCRegisterProcessWithDriver()) break;
    platform::Sleep(4000);
  }

  TraceLog("*** Connecting to remote device port object.");
  if (RDCConnectToRemoteDevicePortObject(&config)) {
    WriteVirtualLibraryBoards(&state.Table);
    return 0;
  }
  DWORD error = GetLastError();
  if (error != ERROR_DEVICE_IN_USE) return error;

  // The port is still connected for a registration that never disconnected
  // (a tape engine that died): take it over.
  TraceLog("*** Dis Connecting to remote device port object.");
  RDCDisconnectFromRemoteDevicePortObject(config.Uid);
  TraceLog("*** Un registering process with driver.");
  RDCUnRegisterProcessWithDriver();
  TraceLog("*** Registering process with driver.");
  RDCRegisterProcessWithDriver();
  TraceLog("*** Connecting to remote device port object.");
  if (RDCConnectToRemoteDevicePortObject(&config)) WriteVirtualLibraryBoards(&state.Table);
  return 0;
}

DWORD Close(EmulatorState& state) {
  TraceLog("*** Closing virtual library remote device client.");
  if (state.Table.NumberOfVirtualDevices == 0) return 0;
  if (!state.PortConfig) {
    // Only loaded (LoadOnly): nothing was presented.
    state.Table = DeviceTable{};
    return 0;
  }
  TraceLog("*** Closing port driver interface module.");
  const char* uid = state.PortConfig ? state.PortConfig->Uid : "";
  TraceLog("*** Disconnecting from the port with UID %.32s.", uid);
  // The disconnect comes before the wait for requests, so that the port brings no new ones while
  // the last ones end. uid points into PortConfig, which has to stay until this call is done.
  RDCDisconnectFromRemoteDevicePortObject(uid);
  RDCUnRegisterProcessWithDriver();

  // A worker may still be inside the entry with a long command.
  const bool drained = WaitForRequestsToEnd(state);
  if (&state == ServedChgemuState().get()) {
    // New requests get an empty configuration; a request still running
    // keeps this one, which goes with it.
    if (!drained) TraceLog("*** A request is still running; its configuration stays with it.");
    // The new state has RunState 0 and an empty table, so it carries out no commands, but it keeps
    // the changer for the next start.
    auto next = std::make_shared<EmulatorState>();
    next->Changer = state.Changer;
    // This may free `state` itself when no request holds it any more, so nothing after this line
    // may use it.
    ServeChgemuState(std::move(next));
    TraceLog("*** Freeing the temporary buffers.");
    return 0;
  }
  DeleteDeviceLocks(state);
  state.Table = DeviceTable{};
  TraceLog("*** Freeing the temporary buffers.");
  state.Capabilities.reset();
  state.BusInfoTemplate.reset();
  state.PortConfig.reset();
  return 0;
}

// Gives 0 when ParentInfoApplied is 0, 3 for a virtualized library or an entry of type
// kTypeSharedOrUnknown in whatever virtual state, 2 for a virtual library, and 1 when nothing
// fits.
DWORD IsLibraryRegular(EmulatorState& state, WORD device_number, WORD board, WORD bus, WORD scsi_id,
                       WORD lun) {
  TraceLog("*** Checking if ABSL[ %d %d %d %d ] device is regular library", board, bus, scsi_id,
           lun);
  DeviceTable& table = state.Table;
  if (table.ParentInfoApplied == 0) return 0;
  if (table.NumberOfDevices == 0) {
    LoadConfiguration(&table);
    if (table.NumberOfDevices == 0) return 1;
  }
  for (std::uint32_t i = 0; i < table.NumberOfDevices; ++i) {
    const TesseraDeviceInfo& e = table.Devices[i];
    if (e.DeviceNumber != device_number || e.Board != board || e.Bus != bus ||
        e.ScsiId != scsi_id || e.Lun != lun) {
      continue;
    }
    // A matching tape library in another virtual state passes both tests by, and the search goes
    // on; it ends in 1 if no later entry fits.
    if ((e.Type == kTypeTapeLibrary && e.VirtualState == kVirtualStateVirtualized) ||
        e.Type == kTypeSharedOrUnknown) {
      TraceLog("*** Found matching VIRTUALIZED device");
      return 3;
    }
    if (e.Type == kTypeTapeLibrary && e.VirtualState == kVirtualStateVirtual) {
      TraceLog("*** Found matching VIRTUAL device");
      return 2;
    }
  }
  return 1;
}

}  // namespace tessera::emulation
