/*
 * Opens the emulation library and binds its exports to function pointers, which callers may use
 * only after Load succeeds and while this object lives, since the destructor unloads the code.
 */
#include "outside/hosts/tapeengine/chgemu_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tapeengine {
namespace {

// With the program at /opt/t/bin/tapeengine this gives /opt/t/lib/libchgemu.so; empty when the
// link cannot be read.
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
  // A path the caller named skips the existence test, so that dlerror can tell why it failed.
  if (!candidate.empty() && (path.size() > 0 || std::filesystem::exists(candidate))) {
    handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  // A named path that fails is never replaced by another copy.
  if (handle_ == nullptr && path.empty()) handle_ = dlopen("libchgemu.so", RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "libchgemu.so not found";
    return false;
  }
  Initialize = reinterpret_cast<InitializeFn>(dlsym(handle_, "CHGEMUInitialize"));
  Close = reinterpret_cast<CloseFn>(dlsym(handle_, "CHGEMUClose"));
  IsLibraryRegular = reinterpret_cast<IsLibraryRegularFn>(dlsym(handle_, "CHGEMUIsLibraryRegular"));
  if (Initialize == nullptr || Close == nullptr || IsLibraryRegular == nullptr) {
    // The handle stays open until the destructor.
    error_ = "libchgemu.so lacks one of CHGEMUInitialize, CHGEMUClose, CHGEMUIsLibraryRegular";
    return false;
  }
  return true;
}

}  // namespace tapeengine
