// Loads libchgemu.so at run time, as the tape engine does, and binds its
// exports by name. The library is looked up beside the program
// (../lib/libchgemu.so), then by the loader's usual search.
#pragma once

#include <cstdint>
#include <string>

namespace tapeengine {

class ChgemuLibrary {
 public:
  using InitializeFn = std::uint32_t (*)();
  using CloseFn = std::uint32_t (*)();
  using ReloadFn = std::uint32_t (*)();
  using IsLibraryRegularFn = std::uint32_t (*)(std::uint16_t, std::uint16_t, std::uint16_t,
                                               std::uint16_t, std::uint16_t);

  ChgemuLibrary() = default;
  ~ChgemuLibrary();
  ChgemuLibrary(const ChgemuLibrary&) = delete;
  ChgemuLibrary& operator=(const ChgemuLibrary&) = delete;

  // Loads `path` (empty: the default places). False with error() set when
  // the library or one of its exports cannot be found.
  bool Load(const std::string& path);
  const std::string& error() const { return error_; }

  InitializeFn Initialize = nullptr;
  CloseFn Close = nullptr;
  // Optional: an emulation without it is reloaded by Close and Initialize.
  ReloadFn Reload = nullptr;
  IsLibraryRegularFn IsLibraryRegular = nullptr;

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace tapeengine
