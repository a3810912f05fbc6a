/*
 * Loads libpartcfg.so on first use and forwards each wrapper to the export of the same purpose.
 * Load tries the candidate paths and has Bind look up each entry point; Bound keeps the resulting
 * Api table for the whole process. The wrappers ask Available first, so a pointer is called only
 * when the whole table was bound. Otherwise they return a fixed result without touching the
 * library.
 */
#include "wizard/partcfg_binding.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace tessera::wizard::partcfg {
namespace {

// decltype takes the pointer types from the declarations in partcfg.h without creating a link-time
// dependency on the library. dlsym compares names only, so that header and the installed library
// have to agree on the signatures.
struct Api {
  void* handle = nullptr;
  std::string error;
  decltype(&PARTCFGInitialize) initialize = nullptr;
  decltype(&PARTCFGClose) close = nullptr;
  decltype(&PARTCFGGetNoOfDevices) get_no_of_devices = nullptr;
  decltype(&PARTCFGGetDeviceInfo) get_device_info = nullptr;
  decltype(&PARTCFGCreateVirtualLibrary) create_virtual_library = nullptr;
  decltype(&PARTCFGDeleteVirtualLibrary) delete_virtual_library = nullptr;
  decltype(&PARTCFGCheckForIncompleteConfiguration) check_incomplete = nullptr;
  decltype(&PARTCFGSetVolumeTagRule) set_volume_tag_rule = nullptr;
  decltype(&PARTCFGGetVolumeTagRule) get_volume_tag_rule = nullptr;
  bool complete = false;
};

// Keeps only the first missing name in api.error; later failures still return false.
template <typename Fn>
bool Bind(Api& api, Fn* slot, const char* name) {
  *slot = reinterpret_cast<Fn>(dlsym(api.handle, name));
  if (*slot == nullptr && api.error.empty()) api.error = std::string("no entry point ") + name;
  return *slot != nullptr;
}

Api Load() {
  Api api;
  // Beside this library first (the wizard and the API are installed
  // together), then in the program's ../lib, then wherever the loader looks.
  std::vector<std::filesystem::path> candidates;
  Dl_info self{};
  // The address of Load itself tells which file this code was loaded from. For
  // /opt/x/lib/libpartwiz.so the candidate is /opt/x/lib/libpartcfg.so.
  if (dladdr(reinterpret_cast<void*>(&Load), &self) != 0 && self.dli_fname != nullptr) {
    candidates.push_back(std::filesystem::path(self.dli_fname).parent_path() / "libpartcfg.so");
  }
  std::error_code ignored;
  // With the error_code overload a failure gives an empty path instead of an exception. For
  // /opt/x/bin/app the candidate is /opt/x/lib/libpartcfg.so.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (!program.empty()) {
    candidates.push_back(program.parent_path().parent_path() / "lib" / "libpartcfg.so");
  }
  // A name without a slash makes dlopen use its normal search path.
  candidates.emplace_back("libpartcfg.so");
  for (const std::filesystem::path& candidate : candidates) {
    // RTLD_NOW resolves the library's functions at once, so a copy with unresolved symbols fails
    // here and the next candidate is tried.
    api.handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api.handle != nullptr) break;
  }
  if (api.handle == nullptr) {
    // Describes the last failure, that is, the search by plain name.
    const char* why = dlerror();
    api.error = why ? why : "libpartcfg.so not found";
    return api;
  }
  bool ok = Bind(api, &api.initialize, "PARTCFGInitialize");
  // &= does not short-circuit, so every entry point is looked up even after one is missing.
  ok &= Bind(api, &api.close, "PARTCFGClose");
  ok &= Bind(api, &api.get_no_of_devices, "PARTCFGGetNoOfDevices");
  ok &= Bind(api, &api.get_device_info, "PARTCFGGetDeviceInfo");
  ok &= Bind(api, &api.create_virtual_library, "PARTCFGCreateVirtualLibrary");
  ok &= Bind(api, &api.delete_virtual_library, "PARTCFGDeleteVirtualLibrary");
  ok &= Bind(api, &api.check_incomplete, "PARTCFGCheckForIncompleteConfiguration");
  ok &= Bind(api, &api.set_volume_tag_rule, "PARTCFGSetVolumeTagRule");
  ok &= Bind(api, &api.get_volume_tag_rule, "PARTCFGGetVolumeTagRule");
  api.complete = ok;
  return api;
}

// The static is set once, so a failed load is remembered too: a library installed later is found
// only after a restart.
const Api& Bound() {
  static const Api api = Load();
  return api;
}

}  // namespace

// Leaves error untouched on success.
bool Available(std::string* error) {
  const Api& api = Bound();
  if (!api.complete && error != nullptr) *error = api.error;
  return api.complete;
}

std::uint32_t Initialize() { return Available() ? Bound().initialize() : kResultUnavailable; }
std::uint32_t Close() { return Available() ? Bound().close() : kResultUnavailable; }

std::uint32_t GetNoOfDevices(std::uint32_t* count) {
  if (Available()) return Bound().get_no_of_devices(count);
  // A caller that loops over the count without checking the result then sees no devices.
  if (count != nullptr) *count = 0;
  return kResultUnavailable;
}

// Unlike the count above, info is left as it was when the API is unavailable, so callers pass a
// zeroed record.
std::uint32_t GetDeviceInfo(std::uint32_t device_number, PartcfgDeviceInfo* info) {
  return Available() ? Bound().get_device_info(device_number, info) : kResultUnavailable;
}

std::uint32_t CreateVirtualLibrary(std::uint32_t device_number, PartcfgDeviceInfo* info) {
  return Available() ? Bound().create_virtual_library(device_number, info) : kResultUnavailable;
}

std::uint32_t DeleteVirtualLibrary(std::uint32_t device_number) {
  return Available() ? Bound().delete_virtual_library(device_number) : kResultUnavailable;
}

// The only wrapper that does not report kResultUnavailable; Available tells the two cases apart.
std::uint32_t CheckForIncompleteConfiguration() {
  // Without the API nothing can be half split.
  return Available() ? Bound().check_incomplete() : 1;
}

std::uint32_t SetVolumeTagRule(std::uint32_t device_number, const PartcfgVolumeTagRule* rule) {
  return Available() ? Bound().set_volume_tag_rule(device_number, rule) : kResultUnavailable;
}

std::uint32_t GetVolumeTagRule(std::uint32_t device_number, PartcfgVolumeTagRule* rule) {
  if (Available()) return Bound().get_volume_tag_rule(device_number, rule);
  // An empty text means no rule, so the caller never reads an old one.
  if (rule != nullptr) *rule = PartcfgVolumeTagRule{};
  return kResultUnavailable;
}

}  // namespace tessera::wizard::partcfg
