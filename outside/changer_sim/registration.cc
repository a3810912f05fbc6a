/*
 * Claims a SCSI port for a simulated library in the registry and gives it up again. Register takes
 * the named mutex, clears old entries with the same serial number, picks a port from what is left
 * in the device map and writes the new entries in one transaction. The address is remembered only
 * after the commit, and Unregister acts on that remembered address. The helpers that read or
 * change the map take no lock themselves and count on their caller for it.
 */
#include "outside/changer_sim/registration.h"

#include <unistd.h>

#include <cstdio>
#include <set>

#include "outside/cdbxfer/simulated_libraries.h"
#include "outside/changer_sim/commands.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace tessera::changer_sim {
namespace {

constexpr char kDeviceMapKey[] = "HARDWARE\\DEVICEMAP\\Scsi";
constexpr char kMutexName[] = "changer-sim device map";

std::string PortKeyName(std::uint32_t port) { return "Scsi Port " + std::to_string(port); }

// Deletes `name` under `parent` with everything below it.
DWORD DeleteTree(const reg::RegKey& parent, const std::string& name) {
  reg::RegKey key;
  DWORD err = reg::OpenKey(parent, name, &key);
  if (err != ERROR_SUCCESS) return err;
  std::string child;
  // Index 0 is asked for each time because every deletion moves the remaining children up. A child
  // that cannot be deleted ends the loop, which would otherwise meet it again forever.
  while (reg::EnumKey(key, 0, &child) == ERROR_SUCCESS) {
    if (DeleteTree(key, child) != ERROR_SUCCESS) break;
  }
  // The handle is closed before the key it refers to is deleted.
  key.Close();
  return reg::DeleteKey(parent, name);
}

// Port numbers that have a "Scsi Port N" key.
std::set<std::uint32_t> PortsInUse() {
  std::set<std::uint32_t> ports;
  reg::RegKey map;
  // With no device map yet, no port is taken.
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kDeviceMapKey, &map) != ERROR_SUCCESS) {
    return ports;
  }
  std::string name;
  for (DWORD i = 0; reg::EnumKey(map, i, &name) == ERROR_SUCCESS; ++i) {
    unsigned n = 0;
    char extra;
    // The extra %c catches trailing text: "Scsi Port 1" converts one item and counts, "Scsi Port
    // 1x" converts two and is passed over.
    if (std::sscanf(name.c_str(), "Scsi Port %u%c", &n, &extra) == 1) ports.insert(n);
  }
  return ports;
}

// Takes out the whole port key, including the adapter's values and the initiator, then the
// simulator's own entry. Errors are ignored, so the second step runs even if the first fails.
void RemoveEntries(const cdbxfer::Absl& absl) {
  reg::RegKey map;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kDeviceMapKey, &map) == ERROR_SUCCESS) {
    DeleteTree(map, PortKeyName(absl.board));
  }
  cdbxfer::UnregisterSimulatedLibrary(absl);
}

// Returns at the first error and leaves what it has written so far for the caller to roll back.
DWORD WriteEntries(const Description& d, const cdbxfer::Absl& absl, const std::string& socket) {
  reg::RegKey port;
  DWORD err = reg::CreateKey(reg::RegKey::LocalMachine(),
                             std::string(kDeviceMapKey) + "\\" + PortKeyName(absl.board), &port,
                             reg::KeyOptions::kVolatile);
  if (err != ERROR_SUCCESS) return err;
  if ((err = reg::SetString(port, "Driver", d.driver)) != ERROR_SUCCESS) return err;
  const std::string bus = "Scsi Bus " + std::to_string(absl.bus);
  reg::RegKey initiator;
  err = reg::CreateKey(port, bus + "\\Initiator Id 7", &initiator, reg::KeyOptions::kVolatile);
  if (err != ERROR_SUCCESS) return err;
  reg::RegKey unit;
  err = reg::CreateKey(port,
                       bus + "\\Target Id " + std::to_string(absl.id) + "\\Logical Unit Id " +
                           std::to_string(absl.lun),
                       &unit, reg::KeyOptions::kVolatile);
  if (err != ERROR_SUCCESS) return err;
  // The data comes from the same Inquiry function the command set uses, rather than being put
  // together a second time. Bytes 8 to 35 of it form the 28-character identifier.
  const std::uint8_t cdb[6] = {scsi::kInquiry, 0, 0, 0, 36, 0};
  std::vector<std::uint8_t> inquiry = Inquiry(d.identity, Counters{}, cdb).data;
  std::string identifier(inquiry.begin() + 8, inquiry.begin() + 36);
  if ((err = reg::SetString(unit, "Identifier", identifier)) != ERROR_SUCCESS) return err;
  if ((err = reg::SetString(unit, "Type", "MediumChangerPeripheral")) != ERROR_SUCCESS) return err;
  if ((err = reg::SetValue(unit, "InquiryData", reg::REG_BINARY, inquiry)) != ERROR_SUCCESS) {
    return err;
  }
  // The process id is what Unregister later compares to tell whether the entry is still its own.
  return cdbxfer::RegisterSimulatedLibrary(
      {absl, socket, d.identity.serial, static_cast<DWORD>(getpid())});
}

}  // namespace

bool Registration::Register(const Description& d, const std::optional<cdbxfer::Absl>& previous,
                            const std::string& socket, cdbxfer::Absl* absl, std::string* error) {
  platform::NamedMutex mutex(kMutexName);
  DWORD wait = mutex.ok() ? mutex.Wait(INFINITE) : WAIT_FAILED;
  // WAIT_ABANDONED means the last holder ended without releasing the mutex; the lock is held all
  // the same.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    *error = "cannot take the device map lock (error " + std::to_string(mutex.error()) + ")";
    return false;
  }
  // Releases the mutex on every return below, after the transaction has been committed or rolled
  // back.
  struct Release {
    platform::NamedMutex& m;
    ~Release() { m.Release(); }
  } release{mutex};

  // Entries of this serial number are left from a run that did not end
  // cleanly: this process holds the library's lock, so no other owns them.
  std::optional<cdbxfer::Absl> preferred = previous;
  for (const cdbxfer::SimulatedLibrary& lib : cdbxfer::ListSimulatedLibraries()) {
    if (lib.serial != d.identity.serial) continue;
    // An entry still in the registry takes precedence over the address passed in as previous.
    preferred = lib.absl;
    RemoveEntries(lib.absl);
  }
  // Read only after the old entries are gone; otherwise the library's own former port would look
  // taken.
  std::set<std::uint32_t> taken = PortsInUse();
  std::uint32_t port = 0;
  if (d.port) {
    if (taken.count(*d.port) != 0) {
      *error = "\"" + PortKeyName(*d.port) + "\" is already in the SCSI device map";
      return false;
    }
    port = *d.port;
  } else if (preferred && taken.count(preferred->board) == 0 && preferred->board <= 255) {
    // If the library had port 2 and only 0 and 1 are taken, it gets 2 again. Without a former port
    // and with 0, 1 and 3 taken, the search from 0 also ends at 2.
    port = preferred->board;
  } else {
    while (taken.count(port) != 0) ++port;
  }
  cdbxfer::Absl chosen{port, d.bus, d.target, d.lun};

  reg::Transaction transaction;
  DWORD err = transaction.status();
  if (err == ERROR_SUCCESS) err = WriteEntries(d, chosen, socket);
  if (err == ERROR_SUCCESS) err = transaction.Commit();
  if (err != ERROR_SUCCESS) {
    transaction.Rollback();
    *error = "cannot write the SCSI device map (registry error " + std::to_string(err) + ")";
    return false;
  }
  // Set only on success, so Unregister after a failed Register does nothing.
  absl_ = chosen;
  *absl = chosen;
  return true;
}

void Registration::Unregister() {
  if (!absl_) return;
  platform::NamedMutex mutex(kMutexName);
  DWORD wait = mutex.ok() ? mutex.Wait(INFINITE) : WAIT_FAILED;
  // Only while the entries are still this process's: after a restart of
  // the machine the port may belong to another simulator by now.
  std::optional<cdbxfer::SimulatedLibrary> lib = cdbxfer::FindSimulatedLibrary(*absl_);
  if (lib && lib->process_id == static_cast<DWORD>(getpid())) RemoveEntries(*absl_);
  // The removal above does not depend on the wait, but only a mutex that was really acquired may
  // be released.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) mutex.Release();
  absl_.reset();
}

}  // namespace tessera::changer_sim
