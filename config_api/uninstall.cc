/*
 * Puts the registry back to its state without split libraries and then takes down the driver
 * service. Uninstall calls RemoveVirtualLibraryConfiguration, which opens one transaction and runs
 * RemoveLibrary on each counted library. The helpers hand errors up as a DWORD; the first nonzero
 * one returns before Commit, so the transaction undoes the deletions. Uninstall only traces such
 * an error and still goes on to the driver, whose steps run in order from disconnect to service
 * removal.
 */
#include "config_api/uninstall.h"

#include <memory>
#include <new>
#include <span>
#include <string>

#include "config_api/setup.h"
#include "config_store/delete_registry_tree.h"
#include "config_store/library_count.h"
#include "config_store/library_keys.h"
#include "config_store/parent_records.h"
#include "config_store/registry_key_copy.h"
#include "config_store/registry_names.h"
#include "config_store/trace_log.h"
#include "config_store/virtual_library_records.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "port_client/port_service.h"
#include "port_client/portlink.h"

namespace tessera::partcfg {
namespace {

DWORD DeleteKeyTraced(const reg::RegKey& engine, const std::string& name) {
  TraceLog("*** Deleting %s key", name.c_str());
  return DeleteRegistryTree(engine, name);
}

// Removes the keys of library i. 0, or the error of the step that failed
// (the caller's transaction then undoes the library's removal with the rest).
DWORD RemoveLibrary(const reg::RegKey& engine, std::uint16_t i) {
  std::uint16_t count = 0;
  // A zero or unreadable count returns success, so the caller goes on with the next library;
  // nothing has been deleted yet.
  if (ReadVirtualLibraryCount(i, &count) != 0 || count == 0) {
    TraceLog("*** Continuing. No virtual libraries for Library%d", i);
    return 0;
  }
  std::unique_ptr<TesseraDeviceInfo[]> records(new (std::nothrow) TesseraDeviceInfo[count]());
  if (records == nullptr) {
    TraceLog("*** Continuing. Failed allocating memory for Library%d", i);
    return 0;
  }
  std::uint16_t read = 0;
  // The records are read before the first deletion because they name the sections to delete. The
  // loop below runs to read, not count, so that unfilled entries, whose DeviceNumber is 0, cannot
  // delete the section of device 0.
  if (ReadVirtualLibraries(i, std::span(records.get(), count), &read) != 0) {
    TraceLog("*** Failed reading virutal libraries info for Library%d", i);
    return 0;
  }

  TraceLog("*** Deleting %d virtual libraries found under Library%d", read, i);
  for (std::uint16_t m = 0; m < read; ++m) {
    const DWORD deleted = DeleteKeyTraced(engine, DeviceSectionName(records[m].DeviceNumber));
    if (deleted != 0) return deleted;
  }
  records.reset();

  TraceLog("*** Copying the parent information for Library%d", i);
  std::uint16_t parent = 0;
  if (ReadParentDeviceNumber(i, &parent) == 0) {
    const std::string section = DeviceSectionName(parent);
    // Deletes the split's version of the section first, so that no value of it remains among the
    // copied ones.
    if (const DWORD deleted = DeleteKeyTraced(engine, section); deleted != 0) return deleted;
    reg::RegKey library;
    // The section is gone now; without its copy the library would be lost.
    DWORD copied = OpenLibraryKey(i, &library);
    if (copied == 0) copied = CopyRegistryKey(library, kParentLibraryKey, engine, section);
    CloseLibraryKey(&library);
    if (copied != 0) return copied;
    // "DeviceNumber" only tells the copy's owner; the tape engine's own
    // section never had it.
    reg::RegKey restored;
    DWORD cleaned = reg::OpenKey(engine, section, &restored);
    if (cleaned == 0) cleaned = reg::DeleteValue(restored, kDeviceNumberValue);
    // ERROR_FILE_NOT_FOUND passes: a copy without the value needs no cleaning.
    if (cleaned != 0 && cleaned != ERROR_FILE_NOT_FOUND) return cleaned;
  }
  // The library key goes last, because the parent number and the section's copy are read from it
  // above.
  return DeleteKeyTraced(engine, LibraryKeyName(i));
}

}  // namespace

DWORD RemoveVirtualLibraryConfiguration() {
  TraceLog("*** Removing virtual library configuration.");
  // A removal cut short would hide the libraries behind the first one
  // removed (they are counted from Library0 on) or lose a device section.
  reg::Transaction transaction;
  if (transaction.status() != 0) return transaction.status();

  reg::RegKey engine;
  if (const DWORD opened = OpenTapeEngineKey(&engine); opened != 0) return opened;
  std::uint16_t libraries = 0;
  // Counted once, before any deletion: with Library0 gone, a new count would stop at 0 and
  // Library1 would be left out.
  CountLibraries(&libraries);
  for (std::uint16_t i = 0; i < libraries; ++i) {
    if (const DWORD removed = RemoveLibrary(engine, i); removed != 0) {
      CloseTapeEngineKey(&engine);
      return removed;  // rolled back
    }
  }
  CloseTapeEngineKey(&engine);
  return transaction.Commit();
}

std::uint32_t Uninstall() {
  TraceLog("*** Delete the Library entries from tape engine.");
  if (const DWORD removed = RemoveVirtualLibraryConfiguration(); removed != 0) {
    TraceLog("*** Failed to delete the Library entries from tape engine. EC = %d", removed);
  }

  std::uint32_t result = 0;
  if (IsRemoteDevicePortInstalled()) {
    TraceLog("*** Disconnecting from the port.");
    if (!RDCDisconnectFromRemoteDevicePortObject(kAdapterUid)) {
      TraceLog("*** Failed to disconnect from remote device port object. EC = %d", GetLastError());
    }
    RDCUnRegisterProcessWithDriver();
    TraceLog("*** Unload the remote device port object");
    if (!RDCUnLoadRemoteDevicePort()) {
      TraceLog("*** Failed to Unload remote device port object. EC = %d", GetLastError());
    }
    // Leaves the driver 2000 ms after the stop request before its service is removed.
    platform::Sleep(2000);
    TraceLog("*** Remove the entries for the remote device port driver");
    // Here 0 means failure, unlike the DWORD results above, where 0 is success.
    if (RemoveRemoteDevicePortDriver(kDriverServiceName, kDriverImagePath, kDriverDisplayName) ==
        0) {
      TraceLog("*** Failed to remove the entries for remote device port driver. EC = %d",
               GetLastError());
    }
    result = 1;
  }
  TraceLog("*** Tessera un-installed successfully.");
  return result;
}

}  // namespace tessera::partcfg
