// The three calls of the product's setup host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "installer/insthook.h"
#include "installer/message_text.h"
#include "installer/setup_run.h"
#include "installer/string_table.h"
#include "outside/instkit/orrin_registry.h"
#include "outside/instkit/setup_icf.h"

namespace tessera::insthook {
namespace {

// Copies the used bytes and the terminator only, so `message` must have room for up to
// kMessageCapacity bytes. The arguments follow the order of the two %s in the table text: machine
// first, product name second.
void WriteRemoteRefusal(char* message, const char* machine) {
  char text[kMessageCapacity];
  FormatMessageText(text, LoadString(kStrRemoteHostMissing), machine, LoadString(kStrOptionName));
  std::memcpy(message, text, std::strlen(text) + 1);
}

// lstat does not follow links, so a dangling symbolic link counts as existing. A failure of any
// kind counts as absent.
bool FileExists(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0;
}

// Copies `from` to a new file `to` (never over an existing one); a partial
// copy is removed.
bool CopyNewFile(const std::string& from, const char* to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_EXCL makes the creation itself fail when the name is taken, even if it appeared after the
  // caller's own check. This path returns without the unlink below, so a file made by somebody
  // else is not removed.
  int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || ::write(out, buffer, static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  // close stands first in the expression so that it runs after a failed copy too. Its own error
  // also fails the copy, since a write error may be reported only there.
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) ::unlink(to);
  return ok;
}

// The default silent configuration shipped beside the program, or in the
// package's shared data when the program lives in a bin/ folder.
std::string DefaultConfigurationSource() {
  std::string beside = ProgramDirectory() + instkit::CSetupIcf::m_sDefaultFilename;
  if (FileExists(beside.c_str())) return beside;
  // This path is returned unchecked; if nothing is there, the open in CopyNewFile fails.
  return ProgramDirectory() + "../share/tessera/" + instkit::CSetupIcf::m_sDefaultFilename;
}

}  // namespace
}  // namespace tessera::insthook

using namespace tessera::insthook;

extern "C" {

// Returns 1 to allow and 0 to refuse. The checks run from home directory to product record to
// version and type, and `result` is filled only after all have passed. Null arguments and
// exceptions give 0 without a refusal text.
int AllowInstallation(const char* machine, void*, void*, char* message, void*, void* result) {
  try {
    if (machine == nullptr || message == nullptr) return 0;
    tessera::instkit::COrrinRegistry registry(machine);
    char home[260] = {};
    registry.GetStellanHomeDir(home, sizeof home);
    // The buffer starts zeroed, so a home directory that was not found reads as an empty string
    // here.
    if (home[0] == '\0') {
      WriteRemoteRefusal(message, machine);
      return 0;
    }
    tessera::instkit::StellanProductInfo info{};
    if (!registry.GetStellanProductInfo(&info)) {
      WriteRemoteRefusal(message, machine);
      return 0;
    }
    // The version test below looks at bits 8-15 only: 0x0702 shifted right by 8 gives 7 and
    // passes, while 0x0802 gives 8 and is refused.
    bool type_ok = info.ProductType == 24 || info.ProductType == 25 || info.ProductType == 32;
    // Type 68 is among the refused ones; it gets the same text.
    if (((info.Version >> 8) & 0xFF) != 7 || !type_ok || info.ProductType == 68) {
      WriteRemoteRefusal(message, machine);
      return 0;
    }
    if (result != nullptr) {
      auto* record = static_cast<AllowInstallationResult*>(result);
      record->OptionInstalled = registry.GetProductCode("Brisane") != 0 ? 1 : 0;
      std::memcpy(record->HomeDir, home, std::strlen(home) + 1);
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

// Returns 1 even for a null record, in which case nothing is written.
int GetProductInfo(void* record) {
  if (record == nullptr) return 1;
  auto* info = static_cast<ProductInfoRecord*>(record);
  const char* name = LoadString(kStrOptionName);
  std::memcpy(info->DisplayName, name, std::strlen(name) + 1);
  info->First = 1;
  info->Second = 0;
  return 1;
}

// `path` is both input and output: after a trailing separator the default file name is appended in
// the caller's own buffer. 1 means that a new file was written; a file already there is left alone
// and gives 0.
int CreateSilentConfigIni(void*, void*, void*, void*, char* path) {
  try {
    if (path == nullptr) return 0;
    std::size_t length = strnlen(path, INSTHOOK_PATH_CAPACITY);
    // A length equal to the capacity means no terminator was found. Ruling out 0 as well keeps
    // path[length - 1] below inside the buffer.
    if (length == INSTHOOK_PATH_CAPACITY || length == 0) return 0;
    if (path[length - 1] == '/' || path[length - 1] == '\\') {
      const char* name = tessera::instkit::CSetupIcf::m_sDefaultFilename;
      std::size_t add = std::strlen(name);
      // With >= one byte stays free for the terminator, which the copy of add + 1 bytes brings
      // along.
      if (length + add >= INSTHOOK_PATH_CAPACITY) return 0;
      if (path[length - 1] == '\\') path[length - 1] = '/';
      std::memcpy(path + length, name, add + 1);
    }
    if (FileExists(path)) return 0;
    return CopyNewFile(DefaultConfigurationSource(), path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
