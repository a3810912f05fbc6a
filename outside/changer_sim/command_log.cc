/*
 * Turns each command reported to it into one line of text and adds that line to a file. Open takes
 * the descriptor, and until it has succeeded Append returns at once, so callers need no check of
 * their own. Append builds the whole line before it takes the mutex, which therefore covers the
 * write and not the formatting. The times come from the caller, so waiting for the mutex does not
 * stretch the logged interval.
 */
#include "outside/changer_sim/command_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/file_replace.h"

namespace tessera::changer_sim {
namespace {

void AppendHex(std::string* out, std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 15]);
  }
}

}  // namespace

std::uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

bool CommandLog::Open(const std::filesystem::path& file, std::string* error) {
  fd_.reset(tessera::platform::OpenOwnFile(file, O_WRONLY | O_CREAT | O_APPEND));
  if (!fd_.valid()) {
    *error = file.string() + ": cannot open the command log: " + std::strerror(errno);
    return false;
  }
  return true;
}

void CommandLog::Append(pid_t initiator, std::span<const std::uint8_t> cdb,
                        std::span<const std::uint8_t> data_out, std::uint64_t start,
                        std::uint64_t end, const Reply& reply) {
  if (!fd_.valid()) return;
  scsi::SenseCode sense =
      reply.status == scsi::kCheckCondition ? scsi::SenseCodeOf(reply.sense) : scsi::SenseCode{};
  // Two 20-digit times still leave the head well under 160 bytes. The hex dumps have no such
  // bound, so they are added to the string instead.
  char head[160];
  std::snprintf(head, sizeof head,
                "pid=%d op=0x%02x start=%" PRIu64 " end=%" PRIu64
                " status=0x%02x sense=%x/%02x/%02x cdb=",
                static_cast<int>(initiator), cdb.empty() ? 0 : cdb[0], start, end, reply.status,
                sense.key, sense.asc, sense.ascq);
  std::string line = head;
  AppendHex(&line, cdb);
  if (!data_out.empty()) {
    line += " out=";
    AppendHex(&line, data_out);
  }
  line += "\n";
  std::lock_guard<std::mutex> lock(mu_);
  ssize_t ignored = write(fd_.get(), line.data(), line.size());
  (void)ignored;
}

}  // namespace tessera::changer_sim
