/*
 * Maps SimulatedLibrary values to subkeys of one registry key, each subkey named by the formatted
 * ABSL. Lookup and listing share one reader, so both apply the same test of what a usable entry
 * is, and nothing is cached between calls. Registration stops at the first error and leaves the
 * values already set, so only the caller's transaction can make it all or nothing.
 */
#include "raw_scsi/simulated_libraries.h"

#include "platform/registry.h"

namespace tessera::cdbxfer {
namespace {

// A name that parses as an ABSL and a non-empty Socket are required; failures to read the other
// values are ignored.
std::optional<SimulatedLibrary> ReadEntry(const reg::RegKey& parent, const std::string& name) {
  std::optional<Absl> absl = ParseAbsl(name);
  if (!absl) return std::nullopt;
  reg::RegKey key;
  if (reg::OpenKey(parent, name, &key) != ERROR_SUCCESS) return std::nullopt;
  SimulatedLibrary lib;
  lib.absl = *absl;
  if (reg::QueryString(key, "Socket", &lib.socket) != ERROR_SUCCESS || lib.socket.empty()) {
    return std::nullopt;
  }
  reg::QueryString(key, "Serial", &lib.serial);
  reg::QueryDword(key, "ProcessId", &lib.process_id);
  // Preset because the query's result is not checked; any nonzero value counts as true.
  DWORD owner = 1;
  reg::QueryDword(key, "PortOwner", &owner);
  lib.port_owner = owner != 0;
  return lib;
}

}  // namespace

std::optional<SimulatedLibrary> FindSimulatedLibrary(const Absl& absl) {
  reg::RegKey parent;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kSimulatedLibrariesKey, &parent) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return ReadEntry(parent, FormatAbsl(absl));
}

std::vector<SimulatedLibrary> ListSimulatedLibraries() {
  std::vector<SimulatedLibrary> out;
  reg::RegKey parent;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kSimulatedLibrariesKey, &parent) != ERROR_SUCCESS) {
    return out;
  }
  std::string name;
  // An unusable entry is skipped without ending the walk, whereas any EnumKey error ends it, as
  // running out of keys does.
  for (DWORD i = 0; reg::EnumKey(parent, i, &name) == ERROR_SUCCESS; ++i) {
    if (auto lib = ReadEntry(parent, name)) out.push_back(*lib);
  }
  return out;
}

DWORD RegisterSimulatedLibrary(const SimulatedLibrary& lib) {
  reg::RegKey key;
  std::string path = std::string(kSimulatedLibrariesKey) + "\\" + FormatAbsl(lib.absl);
  DWORD err = reg::CreateKey(reg::RegKey::LocalMachine(), path, &key, reg::KeyOptions::kVolatile);
  if (err != ERROR_SUCCESS) return err;
  if ((err = reg::SetString(key, "Socket", lib.socket)) != ERROR_SUCCESS) return err;
  if ((err = reg::SetString(key, "Serial", lib.serial)) != ERROR_SUCCESS) return err;
  if ((err = reg::SetDword(key, "ProcessId", lib.process_id)) != ERROR_SUCCESS) return err;
  return reg::SetDword(key, "PortOwner", lib.port_owner ? 1 : 0);
}

DWORD UnregisterSimulatedLibrary(const Absl& absl) {
  reg::RegKey parent;
  DWORD err = reg::OpenKey(reg::RegKey::LocalMachine(), kSimulatedLibrariesKey, &parent);
  // Without the parent key no entry can exist, so removal is already done.
  if (err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (err != ERROR_SUCCESS) return err;
  err = reg::DeleteKey(parent, FormatAbsl(absl));
  return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
}

}  // namespace tessera::cdbxfer
