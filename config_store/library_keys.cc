/*
 * Builds the paths of the tape engine key, the library keys and their parent subkeys, and opens or
 * creates them. Library and parent paths start at the local machine root, so no engine key has to
 * be open first. Errors are traced and handed back unchanged.
 */
#include "config_store/library_keys.h"

#include <string>

#include "config_store/registry_names.h"
#include "config_store/trace_log.h"

namespace tessera {

DWORD OpenTapeEngineKey(reg::RegKey* key) {
  // Opened, and made only when missing: a load reads in one snapshot, in
  // which a write (even of nothing) would have to wait for other writers or
  // fail.
  DWORD error = reg::OpenKey(reg::RegKey::LocalMachine(), kTapeEngineKeyPath, key);
  // Only a missing key is created; any other error, such as denied access, goes back to the
  // caller.
  if (error == ERROR_FILE_NOT_FOUND) {
    error = reg::CreateKey(reg::RegKey::LocalMachine(), kTapeEngineKeyPath, key);
  }
  if (error != ERROR_SUCCESS) TraceLog("*** Failed to open tape engine due to %d", error);
  return error;
}

void CloseTapeEngineKey(reg::RegKey* key) { key->Close(); }

DWORD OpenLibraryKey(std::uint16_t n, reg::RegKey* key) {
  DWORD error =
      reg::OpenKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath(LibraryKeyName(n)), key);
  if (error != ERROR_SUCCESS) TraceLog("*** Failed to open Library due to %d", error);
  return error;
}

DWORD CreateLibraryKey(std::uint16_t n, reg::RegKey* key) {
  DWORD error =
      reg::CreateKey(reg::RegKey::LocalMachine(), TapeEngineSubkeyPath(LibraryKeyName(n)), key);
  if (error != ERROR_SUCCESS) TraceLog("*** Failed to Create Library due to %d", error);
  return error;
}

void CloseLibraryKey(reg::RegKey* key) { key->Close(); }

DWORD OpenParentLibraryKey(std::uint16_t n, reg::RegKey* key) {
  // For n = 2 the path ends in "Library2\ParentLibrary". It is opened in one step, so the error
  // does not tell which of the two keys is missing.
  std::string path = TapeEngineSubkeyPath(LibraryKeyName(n));
  path += '\\';
  path += kParentLibraryKey;
  DWORD error = reg::OpenKey(reg::RegKey::LocalMachine(), path, key);
  if (error != ERROR_SUCCESS) TraceLog("*** Failed to open Parent Library due to %d", error);
  return error;
}

void CloseParentLibraryKey(reg::RegKey* key) { key->Close(); }

}  // namespace tessera
