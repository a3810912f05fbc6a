#include "config_api/setup.h"

#include <new>

#include "config_api/result_codes.h"
#include "config_store/configuration_load.h"
#include "config_store/configuration_save.h"
#include "config_store/trace_log.h"
#include "hosts/tapeengine/engine_presence.h"
#include "platform/last_error.h"
#include "port_client/portlink.h"

namespace tessera::partcfg {

std::uint32_t Initialize(PartcfgState& state) {
  LibraryTraceWriter().Initialize();
  TraceLog("*** Partcfg module Initializing...");

  SetupContext& context = state.Context;
  context = SetupContext{};
  context.ParentCopy.reset(new (std::nothrow) TesseraDeviceInfo{});
  if (context.ParentCopy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    TraceLog("*** Returning error : %d", ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }

  if (const DWORD loaded = LoadConfiguration(&context.Table); loaded != 0) return loaded;

  const std::uint32_t used = DevicesInUse(context);
  for (std::uint32_t i = 0; i < used; ++i) {
    const TesseraDeviceInfo& entry = context.Table.Devices[i];
    if (entry.Type == kTypeTapeLibrary && entry.NumberOfDrives != 0) {
      TraceLog("*** At least one library is configured.");
      return 0;
    }
  }
  TraceLog("*** Please configure the library.");
  return kResultNoLibrary;
}

std::uint32_t Close(PartcfgState& state) {
  if (!state.ConfigurationChanged) return 0;
  SetupContext& context = state.Context;

  // A failed save is rolled back whole; the caller hears of it.
  state.LastGoodCopyError = ERROR_SUCCESS;
  const DWORD saved =
      HasTable(context) ? SaveConfiguration(&context.Table, &state.LastGoodCopyError) : 0;

  // The disconnect is the port's, not this process's: it would take every
  // virtual changer away from a serving tape engine, which presents the
  // saved configuration when it reloads.
  if (tapeengine::TapeEngineServes()) {
    TraceLog("*** The tape engine serves the port; it stays connected.");
  } else {
    TraceLog("*** Disconnecting from the port.");
    if (!RDCDisconnectFromRemoteDevicePortObject(kAdapterUid)) {
      TraceLog("*** Failed to disconnect from remote device port object. EC = %d", GetLastError());
    }
    RDCUnRegisterProcessWithDriver();
  }

  context.ParentCopy.reset();
  context.Table.Devices.reset();
  return saved;
}

}  // namespace tessera::partcfg
