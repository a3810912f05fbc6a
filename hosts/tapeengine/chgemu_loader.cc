/*
 * Opens the emulation library and binds its exports to the function pointers that callers use
 * directly. Load has to return true before the required pointers may be called; on failure error()
 * holds the reason. The destructor closes the handle, also after a Load that failed for want of an
 * export.
 */
#include "hosts/tapeengine/chgemu_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tapeengine {
namespace {

// The emulation stays mapped until the process ends, even after the close:
// its worker threads and thread-local state (registry connections, the last
// error) may outlive the handle, and must never point into unmapped code.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

}  // namespace
namespace {

// Goes up two levels from the executable: /opt/x/bin/engine gives /opt/x/lib/libchgemu.so.
std::string BesideProgram() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path().parent_path() / "lib" / "libchgemu.so").string();
}

}  // namespace

ChgemuLibrary::~ChgemuLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool ChgemuLibrary::Load(const std::string& path) {
  std::string candidate = path.empty() ? BesideProgram() : path;
  // A path given by the caller is tried even if no such file exists, so that dlerror() can say
  // why, and has no fallback. The default place is skipped quietly when empty or absent.
  if (!candidate.empty() && (path.size() > 0 || std::filesystem::exists(candidate))) {
    handle_ = dlopen(candidate.c_str(), kOpenFlags);
  }
  if (handle_ == nullptr && path.empty()) handle_ = dlopen("libchgemu.so", kOpenFlags);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "libchgemu.so not found";
    return false;
  }
  Initialize = reinterpret_cast<InitializeFn>(dlsym(handle_, "CHGEMUInitialize"));
  Close = reinterpret_cast<CloseFn>(dlsym(handle_, "CHGEMUClose"));
  Reload = reinterpret_cast<ReloadFn>(dlsym(handle_, "CHGEMUReload"));
  IsLibraryRegular = reinterpret_cast<IsLibraryRegularFn>(dlsym(handle_, "CHGEMUIsLibraryRegular"));
  LoadConfiguration = reinterpret_cast<InitializeFn>(dlsym(handle_, "CHGEMULoadConfiguration"));
  GetUnserved = reinterpret_cast<GetUnservedFn>(dlsym(handle_, "CHGEMUGetUnservedVirtualLibrary"));
  // The other three exports may stay null, so callers test them before use.
  if (Initialize == nullptr || Close == nullptr || IsLibraryRegular == nullptr) {
    error_ = "libchgemu.so lacks one of CHGEMUInitialize, CHGEMUClose, CHGEMUIsLibraryRegular";
    return false;
  }
  return true;
}

std::vector<std::string> ChgemuLibrary::Unserved() const {
  std::vector<std::string> texts;
  if (GetUnserved == nullptr) return texts;
  char text[512];
  // Indexes run from 0 until the first nonzero return; 1024 bounds the loop if that never comes.
  for (std::uint32_t i = 0; i < 1024 && GetUnserved(i, text, sizeof text) == 0; ++i) {
    texts.emplace_back(text);
  }
  return texts;
}

}  // namespace tapeengine
