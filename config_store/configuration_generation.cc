/*
 * Reads and advances the save counter; the comparison and the write in
 * AdvanceConfigurationGeneration hold together only inside the caller's transaction.
 */
#include "config_store/configuration_generation.h"

#include "config_store/registry_names.h"
#include "config_store/trace_log.h"
#include "platform/registry.h"

namespace tessera {

DWORD ReadConfigurationGeneration(std::uint32_t* generation) {
  *generation = 0;
  reg::RegKey engine;
  DWORD error = reg::OpenKey(reg::RegKey::LocalMachine(), kTapeEngineKeyPath, &engine);
  // A missing key, like a missing value below, is generation 0 and no error, so a first save can
  // go ahead.
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  DWORD value = 0;
  error = reg::QueryDword(engine, kConfigurationGenerationValue, &value);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  *generation = value;
  return ERROR_SUCCESS;
}

DWORD AdvanceConfigurationGeneration(bool check, std::uint32_t loaded) {
  std::uint32_t stored = 0;
  if (DWORD error = ReadConfigurationGeneration(&stored); error != ERROR_SUCCESS) return error;
  // Example: two loads read 0; the first save stores 1, and the second finds 1 against its 0 and
  // is refused.
  if (check && stored != loaded) {
    TraceLog(
        "*** The configuration was saved by another process after it was loaded "
        "(generation %u, loaded %u); nothing is saved.",
        stored, loaded);
    return kErrorConfigurationChanged;
  }
  reg::RegKey engine;
  if (DWORD error = reg::CreateKey(reg::RegKey::LocalMachine(), kTapeEngineKeyPath, &engine);
      error != ERROR_SUCCESS) {
    return error;
  }
  // Wraps from 4294967295 to 0, which still differs from the loaded value.
  return reg::SetDword(engine, kConfigurationGenerationValue, stored + 1);
}

}  // namespace tessera
