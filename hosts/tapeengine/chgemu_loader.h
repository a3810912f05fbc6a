// Loads libchgemu.so at run time, as the tape engine does, and binds its
// exports by name. The library is looked up beside the program
// (../lib/libchgemu.so), then by the loader's usual search.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tapeengine {

class ChgemuLibrary {
 public:
  using InitializeFn = std::uint32_t (*)();
  using CloseFn = std::uint32_t (*)();
  using ReloadFn = std::uint32_t (*)();
  using IsLibraryRegularFn = std::uint32_t (*)(std::uint16_t, std::uint16_t, std::uint16_t,
                                               std::uint16_t, std::uint16_t);
  using GetUnservedFn = std::uint32_t (*)(std::uint32_t, char*, std::uint32_t);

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
  // Optional: the load alone, for --check; without it --check initialises.
  InitializeFn LoadConfiguration = nullptr;
  // Optional: why configured virtual libraries cannot be served.
  GetUnservedFn GetUnserved = nullptr;

  // Every configured virtual library of the loaded configuration that
  // cannot be served, in words ("DEVICE19 (...) cannot be served: ...").
  std::vector<std::string> Unserved() const;

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace tapeengine
