#include "outside/changer_sim/registration.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>

#include "outside/changer_sim/commands.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "raw_scsi/simulated_libraries.h"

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

std::string TargetPath(const cdbxfer::Absl& absl) {
  return "Scsi Bus " + std::to_string(absl.bus) + "\\Target Id " + std::to_string(absl.id);
}

std::string UnitPath(const cdbxfer::Absl& absl) {
  return TargetPath(absl) + "\\Logical Unit Id " + std::to_string(absl.lun);
}

// Removes what a simulator at lib.absl registered. The port key goes with
// the last simulator on it, and only when it is the simulators' own; an
// adapter's port keeps everything but the unit (and its emptied target).
// A port the simulators own passes to another simulator still on it.
DWORD RemoveEntries(const cdbxfer::SimulatedLibrary& lib) {
  std::optional<cdbxfer::SimulatedLibrary> heir;
  for (const cdbxfer::SimulatedLibrary& other : cdbxfer::ListSimulatedLibraries()) {
    if (other.absl.board == lib.absl.board && !(other.absl == lib.absl)) heir = other;
  }
  reg::RegKey map;
  DWORD err = reg::OpenKey(reg::RegKey::LocalMachine(), kDeviceMapKey, &map);
  if (err == ERROR_SUCCESS && lib.port_owner && !heir) {
    err = DeleteTree(map, PortKeyName(lib.absl.board));
  } else if (err == ERROR_SUCCESS) {
    reg::RegKey port;
    err = reg::OpenKey(map, PortKeyName(lib.absl.board), &port);
    const std::string target = TargetPath(lib.absl);
    if (err == ERROR_SUCCESS) err = DeleteTree(port, UnitPath(lib.absl));
    reg::RegKey emptied;
    DWORD subkeys = 1;
    if ((err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND) &&
        reg::OpenKey(port, target, &emptied) == ERROR_SUCCESS &&
        reg::QueryInfoKey(emptied, &subkeys, nullptr) == ERROR_SUCCESS && subkeys == 0) {
      emptied.Close();
      err = reg::DeleteKey(port, target);
    }
    if ((err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND) && lib.port_owner && heir) {
      heir->port_owner = true;
      err = cdbxfer::RegisterSimulatedLibrary(*heir);
    }
  }
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return err;
  return cdbxfer::UnregisterSimulatedLibrary(lib.absl);
}

// Writes the entries of a library at `absl`; the port's "Driver" only when
// the port is new (`port_owner`), since an adapter's stays its own.
DWORD WriteEntries(const Description& d, const cdbxfer::Absl& absl, const std::string& socket,
                   bool port_owner) {
  reg::RegKey port;
  DWORD err = reg::CreateKey(reg::RegKey::LocalMachine(),
                             std::string(kDeviceMapKey) + "\\" + PortKeyName(absl.board), &port,
                             reg::KeyOptions::kVolatile);
  if (err != ERROR_SUCCESS) return err;
  if (port_owner && (err = reg::SetString(port, "Driver", d.driver)) != ERROR_SUCCESS) return err;
  const std::string bus = "Scsi Bus " + std::to_string(absl.bus);
  reg::RegKey initiator;
  err = reg::CreateKey(port, bus + "\\Initiator Id 7", &initiator, reg::KeyOptions::kVolatile);
  if (err != ERROR_SUCCESS) return err;
  reg::RegKey unit;
  err = reg::CreateKey(port, UnitPath(absl), &unit, reg::KeyOptions::kVolatile);
  if (err != ERROR_SUCCESS) return err;
  const std::uint8_t cdb[6] = {scsi::kInquiry, 0, 0, 0, 36, 0};
  std::vector<std::uint8_t> inquiry = Inquiry(d.identity, Counters{}, cdb).data;
  std::string identifier(inquiry.begin() + 8, inquiry.begin() + 36);
  if ((err = reg::SetString(unit, "Identifier", identifier)) != ERROR_SUCCESS) return err;
  if ((err = reg::SetString(unit, "Type", "MediumChangerPeripheral")) != ERROR_SUCCESS) return err;
  if ((err = reg::SetValue(unit, "InquiryData", reg::REG_BINARY, inquiry)) != ERROR_SUCCESS) {
    return err;
  }
  return cdbxfer::RegisterSimulatedLibrary(
      {absl, socket, d.identity.serial, static_cast<DWORD>(getpid()), port_owner});
}

// Why the pinned port, which is in the device map, cannot take the library;
// nothing when it can stand behind the port's adapter: same driver, and no
// device at its address yet.
std::optional<std::string> SharingRefusal(const Description& d, const cdbxfer::Absl& absl) {
  const std::string name = PortKeyName(absl.board);
  reg::RegKey port;
  std::string driver;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), std::string(kDeviceMapKey) + "\\" + name, &port) !=
          ERROR_SUCCESS ||
      reg::QueryString(port, "Driver", &driver) != ERROR_SUCCESS ||
      !platform::EqualsIgnoringCase(driver, d.driver)) {
    return "\"" + name + "\" is already in the SCSI device map with driver \"" + driver +
           "\", not \"" + d.driver + "\"";
  }
  reg::RegKey unit;
  if (reg::OpenKey(port, UnitPath(absl), &unit) == ERROR_SUCCESS ||
      cdbxfer::FindSimulatedLibrary(absl)) {
    return "\"" + name + "\" already has a device at bus " + std::to_string(absl.bus) +
           ", target " + std::to_string(absl.id) + ", LUN " + std::to_string(absl.lun);
  }
  return std::nullopt;
}

}  // namespace

bool Registration::Register(const Description& d, const std::optional<cdbxfer::Absl>& previous,
                            const std::string& socket, cdbxfer::Absl* absl, std::string* error) {
  platform::NamedMutex mutex(kMutexName);
  DWORD wait = mutex.ok() ? mutex.Wait(INFINITE) : WAIT_FAILED;
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    *error = "cannot take the device map lock (error " + std::to_string(mutex.error()) + ")";
    return false;
  }
  struct Release {
    platform::NamedMutex& m;
    ~Release() { m.Release(); }
  } release{mutex};

  // Entries of this serial number are left from a run that did not end
  // cleanly: this process holds the library's lock, so no other owns them.
  // Their removal and the new entries form one transaction.
  reg::Transaction transaction;
  DWORD err = transaction.status();
  std::optional<cdbxfer::Absl> preferred = previous;
  for (const cdbxfer::SimulatedLibrary& lib : cdbxfer::ListSimulatedLibraries()) {
    if (err != ERROR_SUCCESS || lib.serial != d.identity.serial) continue;
    preferred = lib.absl;
    err = RemoveEntries(lib);
  }
  std::set<std::uint32_t> taken = PortsInUse();
  std::uint32_t port = 0;
  bool port_owner = true;
  if (d.port) {
    port = *d.port;
    if (taken.count(port) != 0) {
      // A real adapter carries many targets: the library may stand behind
      // one of the same driver.
      if (std::optional<std::string> refusal =
              SharingRefusal(d, cdbxfer::Absl{port, d.bus, d.target, d.lun})) {
        transaction.Rollback();
        *error = *refusal;
        return false;
      }
      port_owner = false;
    }
  } else if (preferred && taken.count(preferred->board) == 0 && preferred->board <= 255) {
    port = preferred->board;
  } else {
    while (taken.count(port) != 0) ++port;
  }
  cdbxfer::Absl chosen{port, d.bus, d.target, d.lun};

  if (err == ERROR_SUCCESS) err = WriteEntries(d, chosen, socket, port_owner);
  if (err == ERROR_SUCCESS) err = transaction.Commit();
  if (err != ERROR_SUCCESS) {
    transaction.Rollback();
    *error = "cannot write the SCSI device map (registry error " + std::to_string(err) + ")";
    return false;
  }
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
  if (lib && lib->process_id == static_cast<DWORD>(getpid())) {
    reg::Transaction transaction;
    DWORD err = transaction.status();
    if (err == ERROR_SUCCESS) err = RemoveEntries(*lib);
    if (err == ERROR_SUCCESS) err = transaction.Commit();
    if (err != ERROR_SUCCESS) transaction.Rollback();
  }
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) mutex.Release();
  absl_.reset();
}

}  // namespace tessera::changer_sim
