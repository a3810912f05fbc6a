// The trace log: one printf-style writer, TraceLog, with three variants, one
// per library (CHGEMU, PARTCFG, PORTLINK). Each library has its own writer
// and its own state; the variant differs in file name ("TESSERA.LOG" or
// "PORTLINK.LOG"), banner, what an unopenable "Path" key means, failure
// values and whether the DEBUG key is created.
//
// Tracing is off until the library's initialisation calls
// LibraryTraceWriter().Initialize(), which reads the tape engine's debug
// level (on at 2 or more). While off, TraceLog returns 0 after one test.
// When on, each message is echoed to standard output and appended with a
// time stamp and CR LF to the log file; the file is opened and closed for
// every message. The path is fixed by the first message: "LOG" of the
// host's "Path" key, a '/', and the file name. An empty directory means the
// drive root (platform::DriveRoot()); CHGEMU uses the system directory when
// the Path key is missing.
//
// Bounds: a path longer than 99 characters (100 with the terminator) is
// never opened, since a cut path would name another file; every message then
// fails as with an unopenable file. A caller format longer than 238
// characters is cut, in the log line only, at the last whole conversion
// within 238; the console echo shows the whole message.
//
// Failure values: CHGEMU the Win32 error of the failed open (also left as the
// thread's last error), PARTCFG 1205, PORTLINK 1 on the first message and -1
// later. The first message fails silently; later ones print "Cannot open
// file %s \n" (PORTLINK "Cannot open file\n").
//
// Thread safety: TraceLog may be called from any thread. The initialising
// thread traces right after Initialize, so it fixes the path; a thread that
// comes while the path is being fixed waits for it. Lines of different
// threads may interleave in any order.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tessera {

// The longest path of a log file the writer opens, and the longest of the
// file names it puts after the directory ("PORTLINK.LOG").
inline constexpr std::size_t kMaxTraceLogPathChars = 99;
inline constexpr std::size_t kLongestTraceLogName = 12;

}  // namespace tessera

namespace tessera {

enum class TraceVariant { kChgemu, kPartcfg, kPortlink };

class TraceWriter {
 public:
  explicit TraceWriter(TraceVariant variant) : variant_(variant) {}
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Sets the enabled flag from ReadDebugLevel (the library's initialisation).
  void Initialize();
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // 0 when written or when tracing is off; else the variant's failure value.
  // A null format traces nothing and answers 0.
  int Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int LogV(const char* format, va_list args);

  // True when "LEVEL" of the DEBUG key reads and its low 16 bits are >= 2.
  bool ReadDebugLevel() const;

  // The file the log goes to, once fixed (empty before the first message).
  const std::string& path() const { return path_; }

 private:
  void FixPath();
  std::FILE* OpenLog() const;
  // Prints the variant's "cannot open" text unless `first`; the result to
  // return for an open that failed with `err`.
  int OpenFailure(bool first, int err) const;

  const TraceVariant variant_;
  std::atomic<bool> enabled_{false};
  // The first message of the writer's lifetime fixes path_ and writes the
  // banner; Initialize does not reset it.
  std::once_flag path_fixed_;
  std::string path_;
};

// The writer of the library this code is linked into. Each deliverable links
// exactly one of the tessera_trace_{chgemu,partcfg,portlink} objects, which
// define it with that library's variant.
TraceWriter& LibraryTraceWriter();

// TraceLog of the library this code is linked into.
int TraceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessera
