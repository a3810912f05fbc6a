#include "config_store/trace_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/win32_error.h"
#include "platform/win32_types.h"

namespace tessera {
namespace {

constexpr std::string_view kDebugKey = "SOFTWARE\\Quarrix\\Stellan\\Base\\TapeEngine\\DEBUG";
constexpr std::string_view kPathKey = "SOFTWARE\\Quarrix\\Stellan\\Base\\Path";

// The path buffer holds 100 characters with its terminator.
constexpr std::size_t kMaxPathChars = kMaxTraceLogPathChars;
// 238 format characters, the 14-character stamp, three spaces and the
// terminator fill the 256-character line format.
constexpr std::size_t kMaxFormatChars = 238;
// The "LOG" value is read into 256 bytes with its terminator.
constexpr DWORD kDirectoryBufferSize = 256;

constexpr int kPartcfgOpenFailure = 1205;
constexpr int kPortlinkFirstOpenFailure = 1;
constexpr int kPortlinkLaterOpenFailure = -1;

constexpr const char kRule[] =
    "*******************************************************************************\r\n";
static_assert(sizeof kRule - 1 == 79 + 2);

const char* FileName(TraceVariant variant) {
  return variant == TraceVariant::kPortlink ? "PORTLINK.LOG" : "TESSERA.LOG";
}

// The longest head of `format`, at most kMaxFormatChars long, that does not
// end inside a conversion: a conversion cut in two would make the formatting
// read arguments it was never given.
std::string_view BoundedFormat(std::string_view format) {
  if (format.size() <= kMaxFormatChars) return format;
  static constexpr std::string_view kInsideConversion = "-+ #0'123456789.*$hlLqjzt";
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < kMaxFormatChars) {
    if (format[i] != '%') {
      end = ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && kInsideConversion.find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size() || j + 1 > kMaxFormatChars) break;
    end = i = j + 1;
  }
  return format.substr(0, end);
}

std::string TimeStamp() {
  platform::SystemTime t = platform::GetLocalTime();
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d", t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return stamp;
}

// The log directory: "LOG" of the Path key, empty when it cannot be read.
// *key_opened tells whether the Path key itself opened.
std::string ReadLogDirectory(bool* key_opened) {
  reg::RegKey key;
  *key_opened = reg::OpenKey(reg::RegKey::LocalMachine(), kPathKey, &key) == ERROR_SUCCESS;
  if (!*key_opened) return "";
  char buffer[kDirectoryBufferSize] = {};
  DWORD type = 0;
  DWORD size = sizeof buffer;
  if (reg::QueryValue(key, "LOG", &type, buffer, &size) != ERROR_SUCCESS) return "";
  if (size > sizeof buffer) return "";
  return std::string(buffer, strnlen(buffer, size));
}

}  // namespace

void TraceWriter::Initialize() { enabled_.store(ReadDebugLevel(), std::memory_order_relaxed); }

bool TraceWriter::ReadDebugLevel() const {
  reg::RegKey key;
  DWORD rc = variant_ == TraceVariant::kPortlink
                 ? reg::CreateKey(reg::RegKey::LocalMachine(), kDebugKey, &key)
                 : reg::OpenKey(reg::RegKey::LocalMachine(), kDebugKey, &key);
  DWORD level = 0;
  if (rc == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD size = sizeof level;
    if (reg::QueryValue(key, "LEVEL", &type, &level, &size) != ERROR_SUCCESS) return false;
  }
  return (level & 0xFFFF) >= 2;
}

void TraceWriter::FixPath() {
  bool key_opened = false;
  std::string directory = ReadLogDirectory(&key_opened);
  if (!key_opened && variant_ == TraceVariant::kChgemu) {
    directory = platform::SystemDir().string();
  } else if (directory.empty()) {
    // An empty directory means the root of the current drive.
    directory = platform::DriveRoot().string();
  }
  path_ = directory + "/" + FileName(variant_);
}

std::FILE* TraceWriter::OpenLog() const {
  // A path cut to fit would name some other file; refuse it instead.
  if (path_.size() > kMaxPathChars) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // Never through a link planted in the log folder, and never open to
  // everyone: the log tells what the libraries did.
  const int fd = platform::OpenOwnFile(path_, O_RDWR | O_CREAT | O_APPEND);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "ab+");
  if (file == nullptr) ::close(fd);
  return file;
}

int TraceWriter::OpenFailure(bool first, int err) const {
  switch (variant_) {
    case TraceVariant::kChgemu:
      SetLastError(platform::Win32ErrorFromErrno(err));
      if (!first) std::printf("Cannot open file %s \n", path_.c_str());
      return static_cast<int>(GetLastError());
    case TraceVariant::kPartcfg:
      if (!first) std::printf("Cannot open file %s \n", path_.c_str());
      return kPartcfgOpenFailure;
    case TraceVariant::kPortlink:
      if (!first) std::printf("Cannot open file\n");
      return first ? kPortlinkFirstOpenFailure : kPortlinkLaterOpenFailure;
  }
  return kPortlinkLaterOpenFailure;
}

int TraceWriter::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = LogV(format, args);
  va_end(args);
  return result;
}

int TraceWriter::LogV(const char* format, va_list args) {
  if (!enabled() || format == nullptr) return 0;

  va_list echo_args;
  va_copy(echo_args, args);
  std::vprintf(format, echo_args);
  va_end(echo_args);
  std::printf("\n");
  std::fflush(stdout);

  const std::string stamp = TimeStamp();
  const std::string line_format = stamp + "   " + std::string(BoundedFormat(format));

  bool first = false;
  std::call_once(path_fixed_, [&] {
    first = true;
    FixPath();
  });

  std::FILE* file = OpenLog();
  if (file == nullptr) {
    int result = OpenFailure(first, errno);
    std::fflush(stdout);
    return result;
  }
  if (first && variant_ != TraceVariant::kChgemu) {
    std::fprintf(file, "\r\n%s", kRule);
    std::fprintf(file,
                 variant_ == TraceVariant::kPartcfg ? "%s Tessera Trace Log,   Version 1.00\r\n"
                                                    : "%s PORTLINK Log,   Version 1.00\r\n",
                 stamp.c_str());
    std::fputs(kRule, file);
  }
  std::vfprintf(file, line_format.c_str(), args);
  std::fputs("\r\n", file);
  std::fclose(file);
  return 0;
}

int TraceLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = LibraryTraceWriter().LogV(format, args);
  va_end(args);
  return result;
}

}  // namespace tessera
