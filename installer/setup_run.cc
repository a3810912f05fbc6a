/*
 * Keeps one settings object for the whole process and offers the helpers that fill and read it.
 * SetUpSettings chooses a directory from the session's properties, builds new settings and assigns
 * them over the shared object; ReportStatus takes its switches and target from that object, so it
 * follows the latest set-up. CallConfigurationLibrary does not use the settings and finds its
 * library through the registry's home directory.
 */
#include "installer/setup_run.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "outside/instkit/orrin_registry.h"
#include "outside/instkit/remote_mailslot.h"

namespace tessera::insthook {
namespace {

constexpr char kLogFile[] = "C:\\KELDRA.LOG";
constexpr std::uint32_t kSetupNumber = 35;
constexpr std::uint32_t kPathCapacity = 260;

// Keeps at most 259 bytes and always terminates; a longer text is cut by bytes, without regard to
// characters.
void CopyBounded(char (&out)[260], const std::string& text) {
  std::size_t n = std::min(text.size(), sizeof out - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Reads a property; nullopt when the read fails.
std::optional<std::string> ReadProperty(MSIHANDLE session, const char* name,
                                        std::uint32_t capacity) {
  std::vector<char> buffer(capacity, '\0');
  // `size` goes in as the buffer's capacity. Any nonzero result counts as unreadable, which
  // callers can tell apart from a property that is merely empty.
  std::uint32_t size = capacity;
  if (MsiGetPropertyA(session, name, buffer.data(), &size) != 0) return std::nullopt;
  return std::string(buffer.data());
}

}  // namespace

// The object is created on first use and never deleted, so references stay valid; SetUpSettings
// replaces its contents, not the object.
instkit::CSettings& Settings() {
  static instkit::CSettings* settings = new instkit::CSettings;  // lives with the library
  return *settings;
}

std::string ProgramDirectory() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // "./" keeps the promise of a trailing "/", which callers rely on when they append a file name.
  if (error) return "./";
  return self.parent_path().string() + "/";
}

std::string SetupDirectory(MSIHANDLE session, bool uninstall) {
  std::optional<std::string> dir =
      ReadProperty(session, uninstall ? "INSTALLDIR" : "SOURCEDIR", kPathCapacity);
  // Only an empty value leads to SETUPDIR; a failed read goes straight to the program directory.
  // If SETUPDIR is empty too, the result is an empty string.
  if (dir && dir->empty()) dir = ReadProperty(session, "SETUPDIR", kPathCapacity);
  if (!dir) return ProgramDirectory();
  return *dir;
}

void SetUpSettings(MSIHANDLE session, bool uninstall) {
  instkit::tagSETUP_INFO info{};
  CopyBounded(info.SetupDir, SetupDirectory(session, uninstall));
  CopyBounded(info.LogFile, kLogFile);
  info.Number = kSetupNumber;
  Settings() = instkit::CSettings(info, uninstall);
  // Runs after the assignment so that it acts on the shared object, not on the temporary it was
  // copied from.
  Settings().Initialize();
}

void ReportStatus(std::uint32_t code, std::uint32_t state, bool detailed) {
  const instkit::CSettings& settings = Settings();
  if (!settings.remote_status()) return;
  if (detailed && !settings.status_reports()) return;
  instkit::CRemoteMailslot::SendStatus(settings.remote_status_target(), code, state);
}

std::string GetProperty(MSIHANDLE session, const char* name, std::uint32_t capacity) {
  return ReadProperty(session, name, capacity).value_or("");
}

std::optional<std::uint32_t> CallConfigurationLibrary(const char* entry) {
  char home[kPathCapacity] = {};
  instkit::COrrinRegistry().GetStellanHomeDir(home, sizeof home);
  if (home[0] == '\0') return std::nullopt;
  std::string path = std::string(home) + "/libpartcfg.so";
  // The library's own run path finds its dependencies beside it. It is
  // closed after the call but stays mapped: objects its constructors made
  // (the trace log's state) would otherwise dangle in the process.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return std::nullopt;
  using Entry = std::uint32_t (*)();
  auto function = reinterpret_cast<Entry>(::dlsym(library, entry));
  std::optional<std::uint32_t> result;
  // A missing entry leaves `result` empty, while an entry that returns 0 gives a value of 0;
  // callers can tell the two apart. The call has to come before dlclose.
  if (function != nullptr) result = function();
  ::dlclose(library);
  return result;
}

}  // namespace tessera::insthook
