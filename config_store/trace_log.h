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
// every message. The path is fixed by the first message and bounded to 100
// characters, the caller's format to 238: longer ones are cut, never
// overrun.
//
// Thread safety: TraceLog may be called from any thread once the first
// message has fixed the path (the initialising thread traces right after
// Initialize). Lines of different threads may interleave in any order.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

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
  int Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int LogV(const char* format, va_list args);

  // True when "LEVEL" of the DEBUG key reads and its low 16 bits are >= 2.
  bool ReadDebugLevel() const;

  // The file the log goes to, once fixed (empty before the first message).
  const std::string& path() const { return path_; }

 private:
  const TraceVariant variant_;
  std::atomic<bool> enabled_{false};
  bool first_message_ = true;
  std::string path_;
};

// The writer of the library this code is linked into. Each deliverable links
// exactly one of the tessera_trace_{chgemu,partcfg,portlink} objects, which
// define it with that library's variant.
TraceWriter& LibraryTraceWriter();

// TraceLog of the library this code is linked into.
int TraceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessera
