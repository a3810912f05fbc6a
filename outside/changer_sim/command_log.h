// The command log: one line per command the simulator answered, appended as
// the command completes (before its reply is sent), for tests that check
// what reached the library and in which order.
//
//   pid=4711 op=0xa5 start=123456789 end=123499999 status=0x02 sense=5/3b/0e cdb=a500...
//   [out=0000...]
//
// (all on one line) pid: the initiator's process id; op: the operation
// code; start: when the request had arrived, end: when the answer was ready,
// both CLOCK_MONOTONIC nanoseconds, comparable between processes of one
// machine; status: the SCSI status; sense: key/ASC/ASCQ of a CHECK
// CONDITION (0/00/00 otherwise); cdb: the CDB in hex; out: the data-out
// bytes in hex, when there were any. Two commands overlapped at the library
// exactly when their [start, end] intervals overlap.
//
// Thread safety: Append may be called from any thread; each line is written
// with one write() to a file opened for appending.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "outside/changer_sim/commands.h"
#include "raw_scsi/unique_fd.h"

namespace tessera::changer_sim {

// CLOCK_MONOTONIC in nanoseconds.
std::uint64_t MonotonicNanos();

class CommandLog {
 public:
  // False with *error when the file cannot be opened.
  bool Open(const std::filesystem::path& file, std::string* error);
  bool enabled() const { return fd_.valid(); }

  void Append(pid_t initiator, std::span<const std::uint8_t> cdb,
              std::span<const std::uint8_t> data_out, std::uint64_t start, std::uint64_t end,
              const Reply& reply);

 private:
  cdbxfer::UniqueFd fd_;
  std::mutex mu_;
};

}  // namespace tessera::changer_sim
